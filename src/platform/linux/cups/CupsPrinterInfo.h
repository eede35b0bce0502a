#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// The printer information of the list requests, read from CUPS: each call
// opens its own connection whose requests keep to the caller's limits.
//
// The basic list needs each queue's capabilities (papers, trays with their
// printer's names, resolution, duplex). Those of the queues without papers
// or trays (raw queues) come from one CUPS-Get-Printers request; the others
// only as libcups reads the selected queue (its media database, its
// localised tray names), so such queues are selected one by one, on a few
// connections at once. All are remembered until the queue's configuration
// changes, so that a list of many queues costs one enumeration once they
// are known.
#include <mutex>
#include <unordered_map>

#include "printers/PrintSources.h"

namespace zelvio {

class TCupsPrinterInfoSource : public TPrinterInfoSource {
 public:
  std::vector<TExtendedInfoPrinter> PrinterRecords(const TRequestLimits& Limits) override;
  std::unique_ptr<TPrinter> NewPrinter(const TRequestLimits& Limits) override;
  std::unique_ptr<TPrinter> NewQueuePrinter(const TRequestLimits& Limits) override;
  std::vector<TBasicQueue> BasicQueues(TPrinter& Printer, const TRequestLimits& Limits) override;
  std::map<std::string, TPrinterCapabilities> CapabilitiesAtOnce(
      const std::vector<std::string>& Names, const TRequestLimits& Limits) override;
  // One request on a connection of its own.
  std::string DefaultPrinterName(const TRequestLimits& Limits) override;

  // Connections that read capabilities at the same time, and the fewest
  // unknown queues each one is worth (each costs an enumeration of its own).
  unsigned Readers = 3;
  size_t QueuesPerReader = 16;

 private:
  struct TKnown {
    int64_t ConfigChanged = 0;
    TPrinterCapabilities Capabilities;
  };
  std::mutex Lock;
  std::unordered_map<std::string, TKnown> Known;  // by queue name
};

}  // namespace zelvio
