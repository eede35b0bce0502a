#include "platform/linux/DeviceIo.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace zelvio {

namespace {

// Holds SIGPIPE back on this thread while it writes and swallows one that
// the writes raised: a FIFO whose reader left must fail the write with
// EPIPE, not end the process.
class TNoSigPipe {
 public:
  TNoSigPipe() {
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    sigset_t Pending;
    sigpending(&Pending);
    WasPending = sigismember(&Pending, SIGPIPE) == 1;
    Blocked = pthread_sigmask(SIG_BLOCK, &Pipe, &Old) == 0 && sigismember(&Old, SIGPIPE) != 1;
  }
  ~TNoSigPipe() {
    if (!WasPending) {
      const timespec Zero{0, 0};
      while (sigtimedwait(&Pipe, nullptr, &Zero) > 0) {
      }
    }
    if (Blocked) pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  }
  TNoSigPipe(const TNoSigPipe&) = delete;
  TNoSigPipe& operator=(const TNoSigPipe&) = delete;

 private:
  sigset_t Pipe{}, Old{};
  bool WasPending = false, Blocked = false;
};

}  // namespace

const char* ErrorText(int Code) { return strerror(Code); }

int WriteAll(int Fd, const void* Data, size_t Size, const std::atomic<bool>* Cancelled,
             std::optional<std::chrono::milliseconds> StallLimit) {
  using Clock = std::chrono::steady_clock;
  TNoSigPipe Guard;
  const char* P = static_cast<const char*>(Data);
  size_t Left = Size;
  auto LastProgress = Clock::now();
  while (Left > 0) {
    if (Cancelled != nullptr && Cancelled->load()) return ECANCELED;
    const ssize_t N = write(Fd, P, Left);
    if (N > 0) {
      P += N;
      Left -= static_cast<size_t>(N);
      LastProgress = Clock::now();
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // The device takes nothing now: wait for room.
    if (StallLimit && Clock::now() - LastProgress >= *StallLimit) return ETIMEDOUT;
    pollfd Wait{Fd, POLLOUT, 0};
    const int R = poll(&Wait, 1, 100);
    if (R < 0 && errno != EINTR) return errno;
    // Some devices (the lp driver) always poll as ready; do not spin on them.
    if (R > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

}  // namespace zelvio
