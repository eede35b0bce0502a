#pragma once
// Small IPP helpers over libcups for the printer backend and the printer
// information source.
#include <cups/cups.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace zelvio {

struct TIppDeleter {
  void operator()(ipp_t* Ipp) const { ippDelete(Ipp); }
};
using TIppResponse = std::unique_ptr<ipp_t, TIppDeleter>;

// Get-Printer-Attributes of one CUPS queue; empty when the request failed
// (cupsLastErrorString() tells why). An empty list asks for all attributes.
TIppResponse GetPrinterAttributes(const std::string& Queue,
                                  std::initializer_list<const char*> Attributes);

// CUPS-Get-Printers with every attribute: one group per queue, in CUPS's
// order; empty when the request failed.
TIppResponse GetAllPrinters();

}  // namespace zelvio
