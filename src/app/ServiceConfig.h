#pragma once
// The service's configuration, read once at start from the user's settings
// (core/Settings.h) under the administrator's policy (core/Policy.h), and
// handed to TService, which hands each subsystem its part. A setting that
// is missing, not a number or not positive has its default; so does every
// setting when no settings are given (tests).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Policy.h"
#include "messaging/SubscriberManager.h"
#include "printjobs/HtmlConverter.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/PrintLimits.h"
#include "printjobs/RendererClient.h"

namespace zelvio {

class TSettings;

struct TServiceConfig {
  // The devices: paths allowed besides serial hardware and printer ports
  // (ExtraDevicePaths), the serial sessions' open time-out and write queue,
  // the scans' time-out.
  std::string ExtraDevicePaths;
  std::chrono::seconds SerialOpenTimeout{180};
  size_t SerialWriteLimit = size_t{1024} * 1024;
  std::chrono::seconds ScanTimeout{120};
  // The print threads, and how long a CUPS request of a job may take.
  size_t MaxPrintThreads = 4;
  std::chrono::seconds PrintServerTimeout{3};
  // The renderers, the print jobs' budgets, LibreOffice and Chromium.
  TRendererLimits Renderers;
  TPrintLimits PrintLimits;
  TOfficeSettings Office;
  THtmlSettings Html;
  // The listener (ListenOnNetwork is false when the policy forbids it).
  bool ListenOnNetwork = false;
  size_t MaxPages = 256;
  uint64_t SendQueueLimit = uint64_t{64} << 20;
  std::chrono::seconds SendTimeout{30};
  uint64_t SendQueueTotalLimit = uint64_t{1024} << 20;
  // The plain-HTTP probe port; 0: none.
  uint16_t ProbePort = 0;
  // What one page may hold at once.
  TPageLimits PageLimits;
};

// Settings may be null (no settings loaded: every default). ServicePort is
// the port the service listens on (it chooses the probe port's default).
TServiceConfig ReadServiceConfig(const TSettings* Settings, const TPolicy& Policy,
                                 uint16_t ServicePort);

// The plain-HTTP probe port of a service on ServicePort: ZELVIO_PROBE_PORT,
// else the setting ProbePort (23444 for the usual port 23443, else none);
// 0 means none. Settings may be null.
uint16_t ProbePort(uint16_t ServicePort, const TSettings* Settings);

}  // namespace zelvio
