/*
 * Builds the JSON of the printer list requests and gives the information source its default,
 * queue-by-queue behaviour. For the basic list, GetPrintersBasicInfo asks the source for its
 * queues; the default BasicQueues refreshes the printer object, fetches the records and selects
 * each queue through ReadCapabilities, and BasicPrinterToJSON merges both halves into one object.
 * The complete list needs no printer object and converts the records directly. Nothing restores
 * the earlier selection, so the default BasicQueues leaves the caller's printer object on the last
 * queue read.
 */
#include "printers/PrinterInfo.h"

#include <stdexcept>

namespace zelvio {

namespace {

// A property without value counts as false. A record with neither Local nor WorkOffline set is
// therefore listed with isLocal false, isNetwork true and connected true.
bool IsTrue(const TNullable<bool>& Value) { return Value.HasValue() && Value.Value(); }

}  // namespace

nlohmann::ordered_json GetPrinterNames(TPrinter& Printer) {
  nlohmann::ordered_json Names = nlohmann::ordered_json::array();
  for (const auto& Name : Printer.Printers().Strings()) Names.push_back(Name);
  return Names;
}

TPrinterCapabilities ReadCapabilities(TPrinter& Printer, const std::string& Name) {
  // Outside the try blocks, so that a queue that cannot be selected raises to the caller instead
  // of passing for one without trays and papers. The two lists have a try block each: when the
  // trays fail, the papers are still read.
  Printer.SetPrinter(Name);
  TPrinterCapabilities Caps;
  try {
    const TStringList& Bins = Printer.SupportedBins();
    for (int I = 0; I < Bins.Count(); ++I) Caps.Trays.push_back(Bins[I]);
  } catch (const std::exception&) {
    // The trays read so far stay.
  }
  try {
    const TStringList& List = Printer.PaperSize().SupportedPapers();
    for (int I = 0; I < List.Count(); ++I) Caps.Papers.push_back(List[I]);
  } catch (const std::exception&) {
    // The papers read so far stay.
  }
  Caps.XDPI = Printer.XDPI();
  Caps.YDPI = Printer.YDPI();
  Caps.Duplex = Printer.PrinterSupportsDuplex();
  return Caps;
}

std::unique_ptr<TPrinter> TPrinterInfoSource::NewQueuePrinter(const TRequestLimits& Limits) {
  return NewPrinter(Limits);
}

std::vector<TBasicQueue> TPrinterInfoSource::BasicQueues(TPrinter& Printer,
                                                         const TRequestLimits& Limits) {
  Printer.Refresh();
  std::vector<TBasicQueue> Queues;
  for (auto& Record : PrinterRecords(Limits)) {
    // Copied before the record is moved: the braces below are evaluated left to right, so Record
    // has already been given away when ReadCapabilities runs.
    const std::string Name = Record.Caption.HasValue() ? Record.Caption.Value() : std::string();
    Queues.push_back({std::move(Record), ReadCapabilities(Printer, Name)});
  }
  return Queues;
}

std::map<std::string, TPrinterCapabilities> TPrinterInfoSource::CapabilitiesAtOnce(
    const std::vector<std::string>&, const TRequestLimits&) {
  return {};
}

std::string TPrinterInfoSource::DefaultPrinterName(const TRequestLimits& Limits) {
  // The first record that is both marked as default and named wins; a marked record without a name
  // is passed over.
  for (const auto& Record : PrinterRecords(Limits))
    if (IsTrue(Record.Default) && Record.Caption.HasValue()) return Record.Caption.Value();
  return {};
}

nlohmann::ordered_json BasicPrinterToJSON(const TExtendedInfoPrinter& Record,
                                          const TPrinterCapabilities& Caps, bool RawMode) {
  const bool IsLocal = IsTrue(Record.Local);
  nlohmann::ordered_json Item = nlohmann::ordered_json::object();
  Item["name"] = Record.Caption.HasValue() ? Record.Caption.Value() : std::string();
  Item["default"] = IsTrue(Record.Default);
  // A printer object left in raw mode draws nothing: 72 dpi, as it reads.
  Item["XDPI"] = RawMode ? 72 : Caps.XDPI;
  Item["YDPI"] = RawMode ? 72 : Caps.YDPI;
  Item["isLocal"] = IsLocal;
  Item["isNetwork"] = !IsLocal;
  Item["isShared"] = IsTrue(Record.Shared);
  // Not connected: CUPS cannot reach the printer (offline).
  Item["connected"] = !IsTrue(Record.WorkOffline);
  Item["BIDIEnabled"] = IsTrue(Record.EnableBIDI);
  Item["trays"] = Caps.Trays;
  Item["papers"] = Caps.Papers;
  // A property without value reads "<null>", as the management query shows it.
  Item["port"] = Record.PortName.HasValue() ? Record.PortName.Value() : "<null>";
  Item["duplex"] = Caps.Duplex;
  return Item;
}

nlohmann::ordered_json GetPrintersBasicInfo(TPrinter& Printer, TPrinterInfoSource& Source,
                                            const TRequestLimits& Limits) {
  try {
    nlohmann::ordered_json Result = nlohmann::ordered_json::array();
    for (auto& [Record, Caps] : Source.BasicQueues(Printer, Limits))
      Result.push_back(BasicPrinterToJSON(Record, Caps, Printer.RawMode()));
    return Result;
  } catch (const std::exception& E) {
    // Whatever standard exception was caught leaves as a runtime_error, so callers can tell
    // failures apart by their text only, not by a type such as EPrinter. One failing queue ends
    // the whole list, as the partial Result is dropped.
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
