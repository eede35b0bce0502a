#include "printers/PrinterInfo.h"

#include <stdexcept>

#include "core/KorUtils.h"
#include "platform/linux/cups/CupsPrinter.h"

namespace zelvio {

nlohmann::ordered_json GetPrinterNames(TPrinter& Printer) {
  nlohmann::ordered_json Names = nlohmann::ordered_json::array();
  for (const auto& Name : Printer.Printers().Strings()) Names.push_back(Name);
  return Names;
}

nlohmann::ordered_json GetPrintersBasicInfo(TCupsPrinter& Printer) {
  try {
    Printer.Refresh();
    auto Rows = WmiQuery("Win32_Printer", {"Caption", "Default", "EnableBIDI", "WorkOffline",
                                           "PortName", "Local", "Network", "Shared"});
    auto IsTrue = [](const std::string& Value) { return AsciiLower(Value) == "true"; };
    nlohmann::ordered_json Result = nlohmann::ordered_json::array();
    for (const auto& Row : Rows) {
      Printer.SetPrinter(WmiValue(Row, "Caption"));
      nlohmann::ordered_json Trays = nlohmann::ordered_json::array();
      nlohmann::ordered_json Papers = nlohmann::ordered_json::array();
      try {
        const TStringList& Bins = Printer.SupportedBins();
        for (int I = 0; I < Bins.Count(); ++I) Trays.push_back(Bins[I]);
      } catch (const std::exception&) {
        // The trays read so far stay.
      }
      try {
        const TStringList& List = Printer.PaperSize().SupportedPapers();
        for (int I = 0; I < List.Count(); ++I) Papers.push_back(List[I]);
      } catch (const std::exception&) {
        // The papers read so far stay.
      }
      const bool IsLocal = WmiValue(Row, "Local") == "True";
      nlohmann::ordered_json Item = nlohmann::ordered_json::object();
      Item["name"] = Printer.PrinterName();
      Item["default"] = IsTrue(WmiValue(Row, "Default"));
      Item["XDPI"] = Printer.XDPI();
      Item["YDPI"] = Printer.YDPI();
      Item["isLocal"] = IsLocal;
      Item["isNetwork"] = !IsLocal;
      Item["isShared"] = IsTrue(WmiValue(Row, "Shared"));
      Item["connected"] = !IsTrue(WmiValue(Row, "WorkOffline"));
      Item["BIDIEnabled"] = IsTrue(WmiValue(Row, "EnableBIDI"));
      Item["trays"] = Trays;
      Item["papers"] = Papers;
      Item["port"] = WmiValue(Row, "PortName");
      Item["duplex"] = Printer.PrinterSupportsDuplex();
      Result.push_back(std::move(Item));
    }
    return Result;
  } catch (const std::exception& E) {
    throw std::runtime_error(std::string("Error trying to get the printers info. Data:\r\n\r\n") +
                             E.what());
  }
}

nlohmann::ordered_json GetPrintersCompleteInfo() {
  nlohmann::ordered_json Result = nlohmann::ordered_json::array();
  for (const auto& Record : ReadPrinterRecords()) Result.push_back(PrinterInfoToJSON(Record));
  return Result;
}

}  // namespace zelvio
