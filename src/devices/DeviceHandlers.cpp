/*
 * Ties the device request types to their handlers and supplies the settings these work with,
 * falling back to defaults when the program gave none.
 */
#include "devices/DeviceHandlers.h"

#include "devices/DeviceServices.h"
#include "devices/ScanJobHandler.h"
#include "devices/SerialHandler.h"
#include "messaging/HandlerServices.h"

namespace zelvio {

const TDeviceServices& DeviceServicesOf(const THandlerServices& Services) {
  // Static, so the returned reference stays valid after the call.
  static const TDeviceServices Defaults;
  const TDeviceServices* Devices = Services.Find<TDeviceServices>();
  return Devices != nullptr ? *Devices : Defaults;
}

std::vector<std::string> TDeviceAccess::ParseList(const std::string& Text) {
  std::vector<std::string> Paths;
  size_t At = 0;
  // At may equal the size: the last part is then empty and skipped. "/dev/a; ;/dev/b" gives two
  // paths.
  while (At <= Text.size()) {
    size_t End = Text.find_first_of(";\r\n", At);
    if (End == std::string::npos) End = Text.size();
    const std::string Part = Text.substr(At, End - At);
    const size_t First = Part.find_first_not_of(" \t");
    if (First != std::string::npos)
      Paths.push_back(Part.substr(First, Part.find_last_not_of(" \t") - First + 1));
    At = End + 1;
  }
  return Paths;
}

void RegisterDeviceHandlers(THandlerRegistry& Registry) {
  Registry.RegisterRequest<TSerialHandler>(rtSerial, "serial", bgSerial);
  Registry.RegisterRequest<TScanJobHandler>(rtScanJob, "scan_job", bgScans);
}

}  // namespace zelvio
