#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// The one mapping from a CUPS queue's IPP attributes to our printer record,
// used by the printer lists, the printer events and the watchers' state:
// every field has one source and one rounding, and the default printer is
// the user's default destination.
#include <cups/cups.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/cups/CupsIpp.h"
#include "printers/PrintSources.h"

namespace zelvio {

// What the record needs beyond the queue's attributes.
struct TQueueContext {
  std::string DefaultName;  // the user's default destination
  std::string HostName;     // "system-name"
};

// The user's default destination (lpoptions, else the server's); empty when none.
std::string UserDefaultPrinter(http_t* Http);
std::string LocalHostName();

// Asks for the attributes the record is made of (requested-attributes), and
// no others: "all" is several times larger and slow with many queues.
void RequestRecordAttributes(ipp_t* Request);
// The few attributes of the basic list's records and printer-config-change-time.
void RequestBasicAttributes(ipp_t* Request);

// One queue per printer group of a CUPS-Get-Printers or
// Get-Printer-Attributes response, in the response's order.
std::vector<TQueueInfo> QueuesFromResponse(ipp_t* Response, const TQueueContext& Context);

// What CapabilitiesFromAttributes reads, with printer-name (requested-attributes).
const std::vector<const char*>& CapabilityAttributes();
// The capabilities of the basic list as the queue's printer object reads
// them, from one printer group of a CUPS-Get-Printers response: for a local
// raw queue, which has no papers or trays (its papers are the built-in
// ones). Empty for the others: their papers and tray names are libcups's
// reading of the queue's own information (its media database, its
// localised sources), which the printer object selecting the queue gets.
std::optional<TPrinterCapabilities> CapabilitiesFromAttributes(const TIppGroup& Attributes);

}  // namespace zelvio
