#pragma once
// What the printer information requests report: the printer names, the basic
// record of each printer and the complete records. The complete records come
// from the printer information source, whose records carry the management
// properties of the printer class ("Win32_Printer"), so that the property
// names and JSON keys are those of the record.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers/KorPrinters.h"
#include "printers/PrintSources.h"

namespace zelvio {

// "printers_list": the entries of Printers, the default first.
nlohmann::ordered_json GetPrinterNames(TPrinter& Printer);
// "printers_complete_list" level 0: Printer refreshed, then each printer of
// the source's records selected in turn. Failures raise "Error trying to get
// the printers info. Data:\r\n\r\n" + the message.
nlohmann::ordered_json GetPrintersBasicInfo(TPrinter& Printer, TPrinterInfoSource& Source,
                                            const TRequestLimits& Limits = {});
// One level 0 object: the record's fields and the queue's capabilities
// (72 dpi for a printer object in raw mode).
nlohmann::ordered_json BasicPrinterToJSON(const TExtendedInfoPrinter& Record,
                                          const TPrinterCapabilities& Caps, bool RawMode);
// "printers_complete_list" level 1; failures raise the source's error.
nlohmann::ordered_json GetPrintersCompleteInfo(TPrinterInfoSource& Source,
                                               const TRequestLimits& Limits = {});

}  // namespace zelvio
