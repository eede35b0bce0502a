#pragma once
// How print jobs reach the print system: a fresh printer object for each
// job, so that every job starts from its queue's defaults, and the name of
// the system default queue. The CUPS implementation lives in the platform
// layer; every request it makes gives up after the spooler's time-out with
// the time-out text (PrintSystemTimeoutText).
//
// Threads: any; each call stands alone, and each printer object is used by
// one thread at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "printers/KorPrinters.h"

namespace zelvio {

class TPrintSpooler {
 public:
  virtual ~TPrintSpooler() = default;

  // A new printer object for one job. It lists only the system default and
  // finds any other queue when it is selected by name. Its requests give up
  // after Timeout, or at once when Cancelled (may be null) is raised.
  virtual std::unique_ptr<TPrinter> NewJobPrinter(const std::atomic<bool>* Cancelled) = 0;
  // The system default queue's name; empty when there is none. Raises
  // EPrinter when the print system cannot be reached or does not answer in
  // time (nothing is remembered: the next call asks again).
  virtual std::string DefaultQueue(const std::atomic<bool>* Cancelled) = 0;
  // Cancels a spooler job this service created; a job that has already
  // ended is left as it is. Empty when done, else why not (the print system
  // did not answer, refused).
  virtual std::string CancelJob(uint32_t JobId) = 0;
  // How long one request may wait for the print system.
  virtual std::chrono::milliseconds Timeout() const = 0;
  // The user name the print system gives this service's jobs; empty when
  // unknown.
  virtual std::string UserName() const { return {}; }

  // The default queue the last default-printer job printed on (or the last
  // DefaultQueue answer); empty before the first. A job to the default
  // printer takes that queue's place in line at once, so that it keeps its
  // order with the jobs sent to that queue by name; it still prints on the
  // default of the moment. Only answers are remembered, never failures.
  std::string KnownDefaultQueue() const {
    std::lock_guard Guard(KnownLock);
    return Known;
  }
  void RememberDefaultQueue(const std::string& Queue) {
    std::lock_guard Guard(KnownLock);
    if (!Queue.empty()) Known = Queue;
  }

 private:
  mutable std::mutex KnownLock;
  std::string Known;
};

}  // namespace zelvio
