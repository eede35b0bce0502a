#pragma once
// A parallel port written to directly: a printer-class character device
// (/dev/usb/lpN, /dev/lpN), or a device or FIFO that the settings list (a
// program reading print data). The platform layer implements it; nothing
// else is opened, never regular files, folders or terminals, and nothing is
// ever created.
//
// Threads: the one thread that opened it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvio {

// Reason: the system's text, "not a device" (a file, a folder) or "not a
// printer port" (another device, a FIFO that is not listed).
class EDevicePort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TParallelPort {
 public:
  virtual ~TParallelPort() = default;
  // Writes every byte, continuing after short writes. Waits while the
  // device takes nothing, checking Cancelled (may be null) every 100 ms;
  // gives up after StallLimit without progress. Throws EDevicePort.
  virtual void Write(const void* Data, size_t Size) = 0;
};

struct TParallelPortLimits {
  // How long to wait for a program to read from a FIFO before giving up.
  std::chrono::milliseconds ReaderWait{10000};
  // How long a write may make no progress.
  std::chrono::milliseconds StallLimit{60000};
  // Paths opened besides printer ports (the setting; symlinks resolved).
  std::vector<std::string> ExtraDevicePaths;
};

// Opens Path for writing. Throws EDevicePort with the reason.
std::unique_ptr<TParallelPort> OpenParallelPort(const std::string& Path,
                                                const std::atomic<bool>* Cancelled,
                                                const TParallelPortLimits& Limits = {});

}  // namespace zelvio
