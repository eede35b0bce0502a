/*
 * Checks the name's text only, without touching the device: "a/b" and bare "/dev/" give empty.
 */
#include "devices/SerialPort.h"

namespace zelvio {

std::string SerialDevicePath(const std::string& Port) {
  if (Port.empty() || Port == "." || Port == "..") return {};
  if (Port.find('/') == std::string::npos) return "/dev/" + Port;
  if (Port.rfind("/dev/", 0) == 0 && Port.size() > 5) return Port;
  return {};
}

}  // namespace zelvio
