#pragma once
// The renderer's one job: the job message, the sandbox's second stage, the
// file kinds on a TRendererPrinter, the result message.
//
// Threads: the renderer's only thread.
#include "core/RenderChannel.h"

namespace zelvio {

// Reads the job from the channel on ChannelFd, draws it and sends the
// result; the process's exit code (0, or RendererOutOfMemoryExit).
int RunRendererJob(int ChannelFd);

}  // namespace zelvio
