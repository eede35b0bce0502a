#pragma once
// What the printers subsystem needs from the print system, as small
// interfaces over plain records: the event source the two watchers read
// (one subscription, its events, and the look-ups that resynchronise job and
// printer state), and the printer information source of the list requests.
// The CUPS implementations live in the platform layer; tests may script them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printers/KorTypes.h"

namespace zelvio {

class TPrinter;

// One event of the print system, with what the watchers use.
struct TPrintEvent {
  int Sequence = 0;   // ascending; a gap means events were dropped
  std::string Event;  // "job-progress", "printer-added", ...
  std::string Text;   // the print system's text about the event
  std::string PrinterName;
  int PrinterState = 0;  // 3 idle, 4 processing, 5 stopped
  std::vector<std::string> PrinterReasons;
  bool PrinterAccepting = true;
  // Job events only (JobId 0 otherwise).
  uint32_t JobId = 0;
  int JobState = 0;  // 3 pending ... 9 completed
  std::vector<std::string> JobReasons;
  std::string JobName;
  std::optional<uint32_t> ImpressionsCompleted;
};

// The current attributes of one job.
struct TJobInfo {
  uint32_t Id = 0;
  int State = 0;
  std::vector<std::string> Reasons;
  std::string Name;
  std::string PrinterName;
  std::string User;
  std::string Media;
  std::string StateMessage;  // the printer's message about the job
  std::string HoldUntil;     // "no-hold" unless someone holds the job
  std::optional<uint32_t> Priority;
  std::optional<uint32_t> TotalPages;
  std::optional<uint32_t> ImpressionsCompleted;
};

// The current state of one queue: its complete record and the condition
// the printers watcher compares to tell real changes.
struct TQueueInfo {
  TExtendedInfoPrinter Record;
  int State = 0;
  bool Accepting = true;
  std::vector<std::string> Reasons;
  // When the queue's configuration last changed (seconds since the epoch,
  // 0 when unknown): what it can do stays the same until then.
  int64_t ConfigChanged = 0;
};

enum class TLookup { lkFound, lkNotFound, lkFailed };

// One event subscription and the connection it is read on. Used by one
// watcher thread, except Interrupt (any thread) and Cancel (after that
// thread ended).
class TPrintEventSource {
 public:
  virtual ~TPrintEventSource() = default;

  // Connects and subscribes when not done yet. False with Error when the
  // server cannot be reached or refuses. Lost is set when a new subscription
  // replaced an old one (events may be missing).
  virtual bool Open(std::string& Error, bool& Lost) = 0;
  // The events after the last one read, in order. Lost is set when some were
  // dropped. False with Error when the connection failed: the caller
  // Disconnects and Opens again later.
  virtual bool Poll(std::vector<TPrintEvent>& Events, bool& Lost, std::string& Error) = 0;
  // Closes the connection (the subscription stays on the server).
  virtual void Disconnect() = 0;
  // Any thread: makes a blocked request give up at once.
  virtual void Interrupt() = 0;
  // Cancels the subscription on the server and disconnects, without waiting
  // long for a silent server.
  virtual void Cancel() = 0;

  // Look-ups on the subscription's connection (Open first).
  virtual TLookup GetJob(uint32_t JobId, TJobInfo& Info) = 0;
  virtual TLookup GetPrinter(const std::string& Name, TQueueInfo& Info) = 0;
  virtual bool GetPrinters(std::vector<TQueueInfo>& Printers) = 0;
  // The identifier and name of every job the server knows (history included).
  virtual bool GetJobNames(std::map<uint32_t, std::string>& Jobs) = 0;
};

// How long a request made for a page may wait for the print system, and a
// flag that makes it give up early (the page went away).
struct TRequestLimits {
  std::chrono::milliseconds Timeout{3000};
  const std::atomic<bool>* Cancelled = nullptr;
};

// What the basic printer list shows of a queue's capabilities.
struct TPrinterCapabilities {
  std::vector<std::string> Trays;
  std::vector<std::string> Papers;
  int32_t XDPI = 72;
  int32_t YDPI = 72;
  bool Duplex = false;
  bool operator==(const TPrinterCapabilities&) const = default;
};

struct TBasicQueue {
  TExtendedInfoPrinter Record;
  TPrinterCapabilities Capabilities;
};

// The printer information the list requests read. Any thread; every call
// stands alone and gives up after the limits with an error whose text says
// so (TPrintSystemTimeout).
class TPrinterInfoSource {
 public:
  virtual ~TPrinterInfoSource() = default;
  // The complete record of every queue, in the print system's order.
  // Raises std::runtime_error with the print system's error text.
  virtual std::vector<TExtendedInfoPrinter> PrinterRecords(const TRequestLimits& Limits) = 0;
  // A printer object of the caller's own (not the process-wide one), whose
  // requests keep to the limits.
  virtual std::unique_ptr<TPrinter> NewPrinter(const TRequestLimits& Limits) = 0;
  // The same for selecting queues one by one by name: a source may skip
  // listing every queue first (one request per selection instead).
  virtual std::unique_ptr<TPrinter> NewQueuePrinter(const TRequestLimits& Limits);
  // Every queue with what the basic list shows of it, in the print system's
  // order: the record (at least its name, default, local, shared, offline,
  // BIDI and port fields) and the capabilities the printer object reads
  // when the queue is selected. This one selects the queues in turn on
  // Printer; a source may read them faster or remember them.
  virtual std::vector<TBasicQueue> BasicQueues(TPrinter& Printer, const TRequestLimits& Limits);
  // The capabilities of those of Names whose capabilities one request tells
  // as selecting the queue would read them (ReadCapabilities), by name; the
  // others are left to be read queue by queue. Raises on a failed request.
  // This one tells none.
  virtual std::map<std::string, TPrinterCapabilities> CapabilitiesAtOnce(
      const std::vector<std::string>& Names, const TRequestLimits& Limits);
  // The user's default printer as it is now (empty when none): the one the
  // records mark as default.
  virtual std::string DefaultPrinterName(const TRequestLimits& Limits);
};

// Selects Name on Printer and reads its capabilities. A tray or paper list
// that fails part way keeps what was read; a queue that cannot be selected
// (gone meanwhile) raises EPrinter.
TPrinterCapabilities ReadCapabilities(TPrinter& Printer, const std::string& Name);

// The text of a request the print system did not answer in time.
inline const char* const PrintSystemTimeoutText = "The print server did not answer in time.";

}  // namespace zelvio
