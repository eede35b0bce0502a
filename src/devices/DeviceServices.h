#pragma once
// What the device handlers (serial sessions, scans) and the port printer
// targets take from the program: the shared serial loop, the device paths
// the settings allow besides hardware, and the limits. The program fills one
// from its settings at start-up and hands it down through THandlerServices;
// the handlers read it on the main thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvio {

class TSerialLoop;
class TSerialPort;
struct THandlerServices;

// The paths opened besides serial hardware and printer ports: the setting
// "ExtraDevicePaths" (pseudo-terminals and FIFOs of tests, a program that
// reads print data). Any thread.
class TDeviceAccess {
 public:
  explicit TDeviceAccess(std::vector<std::string> Paths = {}) : Paths(std::move(Paths)) {}
  std::vector<std::string> ExtraDevicePaths() const {
    std::lock_guard Guard(Lock);
    return Paths;
  }
  void Allow(const std::string& Path) {
    std::lock_guard Guard(Lock);
    Paths.push_back(Path);
  }

  // The setting's text: paths separated by ";" or line breaks, blanks
  // around them dropped.
  static std::vector<std::string> ParseList(const std::string& Text);

 private:
  mutable std::mutex Lock;
  std::vector<std::string> Paths;
};

struct TDeviceServices {
  // The loop all serial sessions share; null: each session runs one of its
  // own (tests).
  TSerialLoop* SerialLoop = nullptr;
  // Null: hardware only.
  TDeviceAccess* Access = nullptr;
  // How long a serial session's port may fail to open
  // ("SerialOpenTimeoutSeconds").
  std::chrono::milliseconds SerialOpenTimeout{180000};
  // The bytes a serial session may hold for a device that does not take
  // them ("SerialWriteQueueLimitKiB").
  size_t SerialWriteLimit = 1024 * 1024;
  // How long a scan may take ("ScanTimeoutSeconds").
  std::chrono::milliseconds ScanTimeout{120000};
  // Where serial sessions' ports come from; unset: the platform's. Tests put
  // a stand-in of the line operations here.
  std::function<std::unique_ptr<TSerialPort>()> PortFactory;

  std::vector<std::string> ExtraDevicePaths() const {
    return Access != nullptr ? Access->ExtraDevicePaths() : std::vector<std::string>{};
  }
};

// The handlers' device services: THandlerServices::Devices, or the defaults
// (hardware only, the process's serial loop) when the program gave none.
const TDeviceServices& DeviceServicesOf(const THandlerServices& Services);

}  // namespace zelvio
