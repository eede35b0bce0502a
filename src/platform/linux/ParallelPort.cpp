// The parallel port on Linux: a printer-class character device
// (/dev/usb/lp0, /dev/lp0), or a device or FIFO the settings list, opened
// for writing without ever creating anything.
#include "devices/ParallelPort.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/UniqueFd.h"
#include "platform/linux/DeviceIo.h"

namespace zelvio {

namespace {

class TPosixParallelPort : public TParallelPort {
 public:
  TPosixParallelPort(int Fd, const std::atomic<bool>* Cancelled, std::chrono::milliseconds Stall)
      : Fd(Fd), Cancelled(Cancelled), Stall(Stall) {}
  TPosixParallelPort(const TPosixParallelPort&) = delete;
  TPosixParallelPort& operator=(const TPosixParallelPort&) = delete;

  void Write(const void* Data, size_t Size) override {
    if (const int Code = WriteAll(Fd.Get(), Data, Size, Cancelled, Stall); Code != 0)
      throw EDevicePort(ErrorText(Code));
  }

 private:
  const TUniqueFd Fd;
  const std::atomic<bool>* const Cancelled;
  const std::chrono::milliseconds Stall;
};

}  // namespace

std::unique_ptr<TParallelPort> OpenParallelPort(const std::string& Path,
                                                const std::atomic<bool>* Cancelled,
                                                const TParallelPortLimits& Limits) {
  // No O_CREAT: a missing path stays missing. O_NONBLOCK: opening a FIFO
  // nobody reads fails at once (ENXIO) instead of waiting for ever; it is
  // tried again for a bounded time below. Only printer ports and listed
  // paths: a page must not write into a file, a terminal or any device.
  const auto Deadline = std::chrono::steady_clock::now() + Limits.ReaderWait;
  int Fd = -1;
  for (;;) {
    const TDeviceOpen Opened = OpenAllowedDevice(Path, O_WRONLY | O_NOCTTY | O_NONBLOCK,
                                                 TDeviceClass::dcPrinter, Limits.ExtraDevicePaths);
    if (Opened.Refused) throw EDevicePort(Opened.Reason);
    if (Opened.Fd >= 0) {
      Fd = Opened.Fd;
      break;
    }
    const int Code = Opened.Error;
    if (Code == EINTR) continue;
    struct stat St {};
    const bool Fifo = stat(Path.c_str(), &St) == 0 && S_ISFIFO(St.st_mode);
    if (Code != ENXIO || !Fifo || std::chrono::steady_clock::now() >= Deadline ||
        (Cancelled != nullptr && Cancelled->load()))
      throw EDevicePort(Code == EISDIR ? "not a device" : ErrorText(Code));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::make_unique<TPosixParallelPort>(Fd, Cancelled, Limits.StallLimit);
}

}  // namespace zelvio
