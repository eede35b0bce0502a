#pragma once
// One scan job's scanner: connected by its exact name, set to the job's
// mode and resolution, one image read and written as the job's file kind.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/ClientScanJobParser.h"
#include "devices/SaneDevices.h"

namespace zelvio {

class TScannerDevice {
 public:
  using TOpener = std::function<std::unique_ptr<TScanSource>(const std::string& Name, bool Color,
                                                             int Resolution)>;

  // Keeps a copy of Parser (a thread left behind by a hung driver may
  // outlive the handler). Opener: SANE's by
  // default.
  explicit TScannerDevice(const TClientScanJobParser& Parser, TOpener Opener = {});

  // Scan thread. Connects to the scanner and sets its properties; throws
  // with "Cannot find device '<name>'" or the scanner's reason.
  void Connect();
  // Scan thread. Reads one image into ImageData (a JPEG or PNG file) and
  // raises OnImage; any failure is thrown as "Could not start scan job. "
  // followed by its reason.
  void Scan();
  // Any thread. Makes a scan in progress give up soon.
  void Cancel();

  std::function<void()> OnImage;
  std::string ImageData;
  // How long the last Scan spent encoding, in milliseconds.
  double EncodeMs = 0;

 private:
  const TClientScanJobParser Parser;
  TOpener Opener;
  std::mutex Lock;  // Source against Cancel
  std::unique_ptr<TScanSource> Source;
  std::atomic<bool> Cancelled{false};
};

}  // namespace zelvio
