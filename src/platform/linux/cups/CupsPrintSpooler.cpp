#include "platform/linux/cups/CupsPrintSpooler.h"

#include <cups/cups.h>

#include "platform/linux/cups/CupsPrinter.h"

namespace zelvio {

std::unique_ptr<TPrinter> TCupsPrintSpooler::NewJobPrinter(const std::atomic<bool>* Cancelled) {
  TRequestLimits Limits;
  Limits.Timeout = Limit;
  Limits.Cancelled = Cancelled;
  return std::make_unique<TCupsPrinter>(Limits, true);
}

std::string TCupsPrintSpooler::UserName() const {
  // The name CUPS sends as requesting-user-name with every job of ours.
  const char* Name = cupsUser();
  return Name == nullptr ? std::string() : std::string(Name);
}

std::string TCupsPrintSpooler::DefaultQueue(const std::atomic<bool>* Cancelled) {
  const std::unique_ptr<TPrinter> Printer = NewJobPrinter(Cancelled);
  const TStringList& Listed = Printer->Printers();
  const std::string Default = Listed.Empty() ? std::string() : Listed[0];
  RememberDefaultQueue(Default);
  return Default;
}

}  // namespace zelvio
