// zelvio-renderer: draws the job files of one package for the service, one
// after another, in a sandbox. It is started by the service with its
// channel as descriptor 3, loads fonts and libraries, closes the sandbox's
// first stage, and waits for its job; the second stage (Landlock, limits)
// closes before the document's first byte is read. ARCHITECTURE.md
// ("The renderer") describes the messages.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/Sandbox.h"
#include "printjobs/PdfPageCopier.h"
#include "printjobs/RenderProtocol.h"
#include "renderer/RendererJob.h"

namespace {

// A C library whose allocation failed at the memory limit usually ends
// in a crash (a null pointer) or an abort: when a small allocation fails
// now too, the memory ran out, and the exit code says so.
void OnFatalSignal(int Signal) {
  void* Probe =
      ::mmap(nullptr, 4u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Probe == MAP_FAILED) ::_exit(zelvio::RendererOutOfMemoryExit);
  ::munmap(Probe, 4u << 20);
  ::raise(Signal);  // the default action (the handler was reset)
}

void CatchFatalSignals() {
  static char AltStack[64 * 1024];
  stack_t Stack{};
  Stack.ss_sp = AltStack;
  Stack.ss_size = sizeof(AltStack);
  ::sigaltstack(&Stack, nullptr);
  struct sigaction Action {};
  Action.sa_handler = &OnFatalSignal;
  Action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&Action.sa_mask);
  for (const int Signal : {SIGSEGV, SIGBUS, SIGABRT}) ::sigaction(Signal, &Action, nullptr);
}

}  // namespace

int main(int Argc, char** Argv) {
  using namespace zelvio;
  int Parent = 0;
  for (int I = 1; I < Argc; ++I)
    if (std::strncmp(Argv[I], "--parent=", 9) == 0)
      Parent = static_cast<int>(std::strtol(Argv[I] + 9, nullptr, 10));
  // Memory beyond the limit ends the renderer with a code of its own, so
  // that the service can tell it from a crash.
  std::set_new_handler([] { ::_exit(RendererOutOfMemoryExit); });
  CatchFatalSignals();
  // The process lives for one package: memory it frees is kept for the
  // next allocation instead of being handed back and faulted in again
  // (a picture's pixels, a page's decoded images, the document's bytes).
  // The address space limit still counts all of it.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);
  try {
    WarmUpDrawingLibraries();
    WarmUpPdfPageCopier();
    EnterRendererSandbox(Parent);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "zelvio-renderer: %s\n", E.what());
    return 2;
  }
  // The destructors and exit handlers are skipped: nothing is left to save.
  ::_exit(RunRendererJob(TRenderChannel::ChildFd));
}
