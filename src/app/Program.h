#pragma once

namespace zelvio {

// The whole program: options, start, the main loop, the ordered stop.
// Returns the process's exit code.
int RunProgram(int argc, char** argv);

}  // namespace zelvio
