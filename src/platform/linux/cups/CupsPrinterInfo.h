#pragma once
// The printer information of the list requests, read from CUPS: each call
// opens its own connection whose requests keep to the caller's limits.
#include "printers/PrintSources.h"

namespace zelvio {

class TCupsPrinterInfoSource : public TPrinterInfoSource {
 public:
  std::vector<TExtendedInfoPrinter> PrinterRecords(const TRequestLimits& Limits) override;
  std::unique_ptr<TPrinter> NewPrinter(const TRequestLimits& Limits) override;
};

}  // namespace zelvio
