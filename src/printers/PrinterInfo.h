#pragma once
// What the printer information requests report: the printer names, the basic
// record of each printer and the complete records. The complete record's
// properties come from CUPS: the IPP attributes of each queue are mapped onto
// the management properties of the printer class ("Win32_Printer"), so that
// the property names and JSON keys are those of the record.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers/KorTypes.h"

namespace zelvio {

class TCupsPrinter;
class TPrinter;

// The records of every CUPS queue, in CUPS's order. Raises std::runtime_error
// with CUPS's own error text when the server cannot be asked.
std::vector<TExtendedInfoPrinter> ReadPrinterRecords();

// One row per printer: "Property=value" lines in the order asked for (values
// as PrinterPropertyText gives them). Only the class "Win32_Printer" exists;
// Where is not supported and must be empty.
using TWmiRow = std::vector<std::string>;
std::vector<TWmiRow> WmiQuery(const std::string& ClassName,
                              const std::vector<std::string>& Properties,
                              const std::string& Where = "");
// The value of a property in a row ("<null>" when absent).
std::string WmiValue(const TWmiRow& Row, const std::string& Property);

// "printers_list": the entries of Printers, the default first.
nlohmann::ordered_json GetPrinterNames(TPrinter& Printer);
// "printers_complete_list" level 0; failures raise "Error trying to get the
// printers info. Data:\r\n\r\n" + the message.
nlohmann::ordered_json GetPrintersBasicInfo(TCupsPrinter& Printer);
// "printers_complete_list" level 1.
nlohmann::ordered_json GetPrintersCompleteInfo();

}  // namespace zelvio
