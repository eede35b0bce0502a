/*
 * Blocks SIGPIPE for a scope and drains it before the mask returns.
 */
#include "core/NoSigPipe.h"

#include <pthread.h>

#include <ctime>

namespace zelvio {

TNoSigPipe::TNoSigPipe() {
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  sigset_t Pending;
  sigpending(&Pending);
  WasPending = sigismember(&Pending, SIGPIPE) == 1;
  Blocked = pthread_sigmask(SIG_BLOCK, &Pipe, &Old) == 0 && sigismember(&Old, SIGPIPE) != 1;
}

TNoSigPipe::~TNoSigPipe() {
  if (!WasPending) {
    const timespec Zero{0, 0};
    while (sigtimedwait(&Pipe, nullptr, &Zero) > 0) {
    }
  }
  // Comes after the drain, since unblocking a pending SIGPIPE would deliver it at once.
  if (Blocked) pthread_sigmask(SIG_SETMASK, &Old, nullptr);
}

}  // namespace zelvio
