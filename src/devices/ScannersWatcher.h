#pragma once
// The scanner list source of the process: one object, created by the
// program at start and borrowed by every handler. Discovery (SANE's device
// list, seconds long with network backends) runs on a thread of its own,
// one at a time: requests that arrive while it runs share its result.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ScannerList.h"

namespace zelvio {

class TScannersWatcher : public TScannerList {
 public:
  using TDiscovery = std::function<std::vector<std::string>()>;

  // Discover: what one discovery returns; SANE's device names by default
  // (tests put a stand-in here). The thread starts with the first request.
  explicit TScannersWatcher(TDiscovery Discover = {});
  // Waits for a discovery that is running (its requests are answered);
  // requests still waiting for the next one are dropped unanswered.
  ~TScannersWatcher() override;
  TScannersWatcher(const TScannersWatcher&) = delete;
  TScannersWatcher& operator=(const TScannersWatcher&) = delete;

  // Any thread. Done runs on the discovery thread with the scanners attached
  // now, by their SANE device name ("test:0", "genesys:libusb:001:004"): the
  // name a scan request opens the scanner by. Empty when there are none.
  void GetScannerNamesAsync(TNamesDone Done) override;

  // Any thread. The same, waiting for the result (never on the main thread).
  std::vector<std::string> GetScannerNames();

  // How many discoveries have run (tests).
  size_t DiscoveryCount();

 private:
  void Run();

  const TDiscovery Discover;
  std::mutex Lock;
  std::condition_variable Wake;
  std::vector<TNamesDone> Waiting;  // under Lock
  bool Stopping = false;            // under Lock
  size_t Discoveries = 0;           // under Lock
  std::thread Thread;               // started under Lock, joined by the destructor
};

}  // namespace zelvio
