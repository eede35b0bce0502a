#include "devices/DeviceHandlers.h"

#include "core/Settings.h"
#include "devices/ScanJobHandler.h"
#include "devices/SerialHandler.h"

namespace zelvio {

namespace {

// A positive number of seconds from the settings; 0 when there is none or
// no settings are loaded.
int SettingSeconds(const char* Key) {
  try {
    const int Value = GetConfigInt(Key, 0);
    return Value > 0 ? Value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void RegisterDeviceHandlers(THandlerRegistry& Registry) {
  if (const int S = SettingSeconds("SerialOpenTimeoutSeconds"))
    TSerialHandler::SetOpenTimeout(std::chrono::seconds(S));
  if (const int S = SettingSeconds("ScanTimeoutSeconds"))
    TScanJobHandler::SetScanTimeout(std::chrono::seconds(S));
  Registry.RegisterRequest<TSerialHandler>(rtSerial);
  Registry.RegisterRequest<TScanJobHandler>(rtScanJob);
}

}  // namespace zelvio
