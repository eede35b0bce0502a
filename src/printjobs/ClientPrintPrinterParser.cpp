/*
 * Turns a printer description in JSON into a checked target object. CreatePrinterTarget picks the
 * class by the number in "type" and hands the whole description to its constructor, which reads
 * the members it needs and throws std::runtime_error when it refuses a value. A refused
 * description therefore leaves no target behind.
 */
#include "printjobs/ClientPrintPrinterParser.h"

#include "core/JsonMembers.h"

#include <limits>
#include <stdexcept>

namespace zelvio {

TDefaultPrinter::TDefaultPrinter(const nlohmann::json& /*Description*/) {}

TUserSelectedPrinter::TUserSelectedPrinter(const nlohmann::json& /*Description*/) {}

TInstalledPrinter::TInstalledPrinter(const nlohmann::json& Description)
    : Name(JsonStringMember(Description, "name")) {
  const int32_t Value = JsonWholeInt32(Description, "duplex", 0);
  // Checked while still a plain integer, so that the cast below yields a value between the two end
  // constants.
  if (Value < doDefault || Value > doDuplexShortEdge) throw std::runtime_error("Invalid values");
  Duplex = static_cast<TDuplexOption>(Value);
  PaperName = JsonStringMember(Description, "paper");
  TrayName = JsonStringMember(Description, "tray");
  UseDefaultIfNotExist = JsonBoolMember(Description, "use_default");
}

TParallelPrinter::TParallelPrinter(const nlohmann::json& Description)
    : Port(JsonStringMember(Description, "port")) {
  if (Port.empty()) throw std::runtime_error("ParallelPrinter: Port Name is required");
}

TSerialPrinter::TSerialPrinter(const nlohmann::json& Description)
    : SerialPort(JsonStringMember(Description, "port")),
      BaudRate(JsonWholeInt32(Description, "baud_rate", 0)),
      DataBits(JsonWholeInt32(Description, "data_bits", -1)),
      FlowControl(JsonWholeInt32(Description, "flow_control", -1)),
      Parity(JsonWholeInt32(Description, "parity", -1)),
      StopBits(JsonWholeInt32(Description, "stop_bits", -1)) {
  // Both ends are included, so the ranges below depend on the order in which the line setting
  // constants are declared.
  const auto In = [](int32_t V, int32_t Low, int32_t High) { return V >= Low && V <= High; };
  if (SerialPort.empty() || BaudRate == 0 || !In(DataBits, db8bits, db5bits) ||
      !In(FlowControl, fcNone, fcNoneAlso) || !In(Parity, pNone, pSpace) ||
      !In(StopBits, sbOne, sbTwo))
    throw std::runtime_error("SerialPrinter required parameters were not specified or are invalid");
}

TNetworkPrinter::TNetworkPrinter(const nlohmann::json& Description)
    : IPAddr(JsonStringMember(Description, "ip")),
      DNSName(JsonStringMember(Description, "dns")),
      Port(JsonWholeInt32(Description, "port", 0)) {
  // Either address form is enough: a description with just "dns" and port 9100 passes, one with
  // both addresses but port 0 is refused.
  if ((IPAddr.empty() && DNSName.empty()) || Port == 0)
    throw std::runtime_error("NetworkPrinter required parameters were not specified.");
}

std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json& Description) {
  static const char* const InvalidType = "ClientPrintJob parsing error: Invalid printer type";
  if (!Description.is_object() || !Description.contains("type"))
    throw std::runtime_error(InvalidType);
  // The numbers are part of the package format and must keep their meaning. The fallback -1
  // matches no case, so it ends in the same error as an unknown number such as 6.
  switch (JsonWholeInt32(Description, "type", -1)) {
    case 0:
      return std::make_unique<TDefaultPrinter>(Description);
    case 1:
      return std::make_unique<TInstalledPrinter>(Description);
    case 2:
      return std::make_unique<TParallelPrinter>(Description);
    case 3:
      return std::make_unique<TSerialPrinter>(Description);
    case 4:
      return std::make_unique<TNetworkPrinter>(Description);
    case 5:
      return std::make_unique<TUserSelectedPrinter>(Description);
    default:
      throw std::runtime_error(InvalidType);
  }
}

}  // namespace zelvio
