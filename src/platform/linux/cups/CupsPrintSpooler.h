#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// The print jobs' way to CUPS: each job gets a TCupsPrinter of its own that
// knows only the default queue until it selects another, with every request
// limited in time.
#include <chrono>

#include "printers/PrintSpooler.h"

namespace zelvio {

class TCupsPrintSpooler : public TPrintSpooler {
 public:
  explicit TCupsPrintSpooler(std::chrono::milliseconds RequestTimeout) : Limit(RequestTimeout) {}
  std::unique_ptr<TPrinter> NewJobPrinter(const std::atomic<bool>* Cancelled) override;
  std::string DefaultQueue(const std::atomic<bool>* Cancelled) override;
  std::string CancelJob(uint32_t JobId) override;
  std::chrono::milliseconds Timeout() const override { return Limit; }
  std::string UserName() const override;

 private:
  const std::chrono::milliseconds Limit;
};

}  // namespace zelvio
