#include "printjobs/ClientPrintPrinterParser.h"

#include "core/JsonNumbers.h"

#include <limits>
#include <stdexcept>

namespace zelvio {

int32_t JsonInt(const nlohmann::json& Object, const char* Key, int32_t Default) {
  return JsonWholeInt32(Object, Key, Default);
}

std::string JsonString(const nlohmann::json& Object, const char* Key, const std::string& Default) {
  const auto Found = Object.find(Key);
  return Found != Object.end() && Found->is_string() ? Found->get<std::string>() : Default;
}

bool JsonBool(const nlohmann::json& Object, const char* Key, bool Default) {
  const auto Found = Object.find(Key);
  return Found != Object.end() && Found->is_boolean() ? Found->get<bool>() : Default;
}

TDefaultPrinter::TDefaultPrinter(const nlohmann::json& /*Description*/) {}

TUserSelectedPrinter::TUserSelectedPrinter(const nlohmann::json& /*Description*/) {}

TInstalledPrinter::TInstalledPrinter(const nlohmann::json& Description)
    : Name(JsonString(Description, "name")) {
  const int32_t Value = JsonInt(Description, "duplex", 0);
  if (Value < doDefault || Value > doDuplexShortEdge) throw std::runtime_error("Invalid values");
  Duplex = static_cast<TDuplexOption>(Value);
  PaperName = JsonString(Description, "paper");
  TrayName = JsonString(Description, "tray");
  UseDefaultIfNotExist = JsonBool(Description, "use_default");
}

TParallelPrinter::TParallelPrinter(const nlohmann::json& Description)
    : Port(JsonString(Description, "port")) {
  if (Port.empty()) throw std::runtime_error("ParallelPrinter: Port Name is required");
}

TSerialPrinter::TSerialPrinter(const nlohmann::json& Description)
    : SerialPort(JsonString(Description, "port")),
      BaudRate(JsonInt(Description, "baud_rate", 0)),
      DataBits(JsonInt(Description, "data_bits", -1)),
      FlowControl(JsonInt(Description, "flow_control", -1)),
      Parity(JsonInt(Description, "parity", -1)),
      StopBits(JsonInt(Description, "stop_bits", -1)) {
  const auto In = [](int32_t V, int32_t Low, int32_t High) { return V >= Low && V <= High; };
  if (SerialPort.empty() || BaudRate == 0 || !In(DataBits, db8bits, db5bits) ||
      !In(FlowControl, fcNone, fcNoneAlso) || !In(Parity, pNone, pSpace) ||
      !In(StopBits, sbOne, sbTwo))
    throw std::runtime_error("SerialPrinter required parameters were not specified or are invalid");
}

TNetworkPrinter::TNetworkPrinter(const nlohmann::json& Description)
    : IPAddr(JsonString(Description, "ip")),
      DNSName(JsonString(Description, "dns")),
      Port(JsonInt(Description, "port", 0)) {
  if ((IPAddr.empty() && DNSName.empty()) || Port == 0)
    throw std::runtime_error("NetworkPrinter required parameters were not specified.");
}

std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json& Description) {
  static const char* const InvalidType = "ClientPrintJob parsing error: Invalid printer type";
  if (!Description.is_object() || !Description.contains("type"))
    throw std::runtime_error(InvalidType);
  switch (JsonInt(Description, "type", -1)) {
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
