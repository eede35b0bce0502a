#pragma once
// Waiting on many ports at once (poll(2) on Linux), with a wake-up from
// other threads. The platform layer implements it.
#include <chrono>
#include <memory>
#include <vector>

namespace zelvio {

class TPortPoller {
 public:
  struct TWatch {
    int Handle = -1;  // a port's Handle()
    bool Read = false, Write = false;
    // Filled by Wait.
    bool CanRead = false, CanWrite = false;
    // Hung up or failed: reading or writing will tell why.
    bool Failed = false;
  };

  virtual ~TPortPoller() = default;
  // Loop thread. Waits until a watched handle is ready, Wake was called, or
  // Timeout passed, and fills the watches' results.
  virtual void Wait(std::vector<TWatch>& Watches, std::chrono::milliseconds Timeout) = 0;
  // Any thread. Ends the current or the next Wait.
  virtual void Wake() = 0;
};

std::unique_ptr<TPortPoller> CreatePortPoller();

}  // namespace zelvio
