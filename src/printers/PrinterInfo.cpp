#include "printers/PrinterInfo.h"

#include <stdexcept>

namespace zelvio {

namespace {

bool IsTrue(const TNullable<bool>& Value) { return Value.HasValue() && Value.Value(); }

}  // namespace

nlohmann::ordered_json GetPrinterNames(TPrinter& Printer) {
  nlohmann::ordered_json Names = nlohmann::ordered_json::array();
  for (const auto& Name : Printer.Printers().Strings()) Names.push_back(Name);
  return Names;
}

nlohmann::ordered_json GetPrintersBasicInfo(TPrinter& Printer, TPrinterInfoSource& Source,
                                            const TRequestLimits& Limits) {
  try {
    Printer.Refresh();
    const auto Records = Source.PrinterRecords(Limits);
    nlohmann::ordered_json Result = nlohmann::ordered_json::array();
    for (const auto& Record : Records) {
      Printer.SetPrinter(Record.Caption.HasValue() ? Record.Caption.Value() : std::string());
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
      const bool IsLocal = IsTrue(Record.Local);
      nlohmann::ordered_json Item = nlohmann::ordered_json::object();
      Item["name"] = Printer.PrinterName();
      Item["default"] = IsTrue(Record.Default);
      Item["XDPI"] = Printer.XDPI();
      Item["YDPI"] = Printer.YDPI();
      Item["isLocal"] = IsLocal;
      Item["isNetwork"] = !IsLocal;
      Item["isShared"] = IsTrue(Record.Shared);
      Item["connected"] = !IsTrue(Record.WorkOffline);
      Item["BIDIEnabled"] = IsTrue(Record.EnableBIDI);
      Item["trays"] = Trays;
      Item["papers"] = Papers;
      // A property without value reads "<null>", as the management query shows it.
      Item["port"] = Record.PortName.HasValue() ? Record.PortName.Value() : "<null>";
      Item["duplex"] = Printer.PrinterSupportsDuplex();
      Result.push_back(std::move(Item));
    }
    return Result;
  } catch (const std::exception& E) {
    throw std::runtime_error(std::string("Error trying to get the printers info. Data:\r\n\r\n") +
                             E.what());
  }
}

nlohmann::ordered_json GetPrintersCompleteInfo(TPrinterInfoSource& Source,
                                               const TRequestLimits& Limits) {
  nlohmann::ordered_json Result = nlohmann::ordered_json::array();
  for (const auto& Record : Source.PrinterRecords(Limits))
    Result.push_back(PrinterInfoToJSON(Record));
  return Result;
}

}  // namespace zelvio
