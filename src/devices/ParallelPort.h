#pragma once
// A parallel port or any other device written to directly (a printer's
// character device, a FIFO a program reads from). The platform layer
// implements it; only devices are opened, never regular files or folders,
// and nothing is ever created.
//
// Threads: the one thread that opened it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelvio {

// Reason: the system's text, or "not a device".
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
};

// Opens Path for writing. Throws EDevicePort with the reason.
std::unique_ptr<TParallelPort> OpenParallelPort(const std::string& Path,
                                                const std::atomic<bool>* Cancelled,
                                                const TParallelPortLimits& Limits = {});

}  // namespace zelvio
