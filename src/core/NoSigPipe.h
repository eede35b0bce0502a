#pragma once
// Holds SIGPIPE back on the calling thread while it lives and swallows one
// that its writes raised: a write to a pipe or socket whose reader left
// fails with EPIPE instead of ending the process. A SIGPIPE that was
// already pending stays pending; the thread's mask is restored.
#include <csignal>

namespace zelvio {

class TNoSigPipe {
 public:
  TNoSigPipe();
  ~TNoSigPipe();
  TNoSigPipe(const TNoSigPipe&) = delete;
  TNoSigPipe& operator=(const TNoSigPipe&) = delete;

 private:
  sigset_t Pipe{}, Old{};
  bool WasPending = false, Blocked = false;
};

}  // namespace zelvio
