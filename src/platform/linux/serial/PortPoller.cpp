// The ports' poller on Linux: poll(2) on the ports and an eventfd that
// wakes it.
#include "devices/PortPoller.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/UniqueFd.h"

namespace zelvio {

namespace {

class TPollPoller : public TPortPoller {
 public:
  TPollPoller() : Event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!Event) throw std::runtime_error("Cannot create the serial ports' wake-up");
  }
  TPollPoller(const TPollPoller&) = delete;
  TPollPoller& operator=(const TPollPoller&) = delete;

  void Wait(std::vector<TWatch>& Watches, std::chrono::milliseconds Timeout) override {
    Fds.clear();
    Fds.push_back({Event.Get(), POLLIN, 0});
    for (const TWatch& W : Watches)
      Fds.push_back(
          {W.Handle, static_cast<short>((W.Read ? POLLIN : 0) | (W.Write ? POLLOUT : 0)), 0});
    const int R = poll(Fds.data(), Fds.size(), static_cast<int>(Timeout.count()));
    if (R <= 0) return;  // time-out, or EINTR: the loop looks again
    if (Fds[0].revents != 0) {
      uint64_t Count = 0;
      while (read(Event.Get(), &Count, sizeof Count) > 0) {
      }
    }
    for (size_t I = 0; I < Watches.size(); ++I) {
      const short Got = Fds[I + 1].revents;
      Watches[I].CanRead = (Got & POLLIN) != 0;
      Watches[I].CanWrite = (Got & POLLOUT) != 0;
      Watches[I].Failed = (Got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
  }

  void Wake() override {
    const uint64_t One = 1;
    // A full counter still wakes the poller: nothing to do on EAGAIN.
    [[maybe_unused]] const ssize_t N = write(Event.Get(), &One, sizeof One);
  }

 private:
  const TUniqueFd Event;
  std::vector<pollfd> Fds;
};

}  // namespace

std::unique_ptr<TPortPoller> CreatePortPoller() { return std::make_unique<TPollPoller>(); }

}  // namespace zelvio
