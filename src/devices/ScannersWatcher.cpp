#include "devices/ScannersWatcher.h"

#include "devices/SaneDevices.h"

namespace zelvio {

std::vector<std::string> TScannersWatcher::GetScannerNames() { return ListSaneDeviceNames(); }

}  // namespace zelvio
