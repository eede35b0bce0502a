#pragma once
// The scanner list source of the process: one object, created by the
// program at start and borrowed by every dispatcher and handler. It holds
// no state and does no background work.
#include <string>
#include <vector>

namespace zelvio {

class TScannersWatcher {
 public:
  virtual ~TScannersWatcher() = default;
  // Any thread. The scanners attached now, by their SANE device name
  // ("test:0", "genesys:libusb:001:004"): the name a scan request opens the
  // scanner by. Empty when there are none.
  virtual std::vector<std::string> GetScannerNames();
};

}  // namespace zelvio
