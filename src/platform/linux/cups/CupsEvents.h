#pragma once
// CUPS event subscriptions for the watchers: one pull ("ippget") subscription
// on the whole server, read with Get-Notifications, and the job and printer
// look-ups the watchers use to fill in what an event does not carry or to
// recover events that CUPS dropped. Plain data in and out: no libcups type
// leaves this pair of files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvio {

// One notification, with the attributes the watchers use.
struct TCupsEvent {
  int Sequence = 0;   // notify-sequence-number
  std::string Event;  // notify-subscribed-event ("job-progress", "printer-added", ...)
  std::string Text;   // notify-text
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

// The current attributes of one job (Get-Job-Attributes).
struct TCupsJobInfo {
  uint32_t Id = 0;
  int State = 0;
  std::vector<std::string> Reasons;
  std::string Name;
  std::string PrinterName;
  std::string User;
  std::string Media;
  std::string StateMessage;  // job-printer-state-message
  std::optional<uint32_t> Priority;
  std::optional<uint32_t> TotalPages;  // job-impressions
  std::optional<uint32_t> ImpressionsCompleted;
};

// The current attributes of one queue (Get-Printer-Attributes).
struct TCupsPrinterInfo {
  std::string Name;
  std::string MakeAndModel;
  std::string DeviceUri;
  int State = 0;
  std::vector<std::string> Reasons;
  bool Accepting = true;
  bool Shared = false;
  bool IsDefault = false;
  uint32_t Type = 0;  // printer-type (CUPS_PRINTER_* bits)
  std::optional<uint32_t> QueuedJobs;
  std::optional<int32_t> XResolution, YResolution;
};

enum class TLookup { lkFound, lkNotFound, lkFailed };

// One subscription and the connection it is read on. Used by one watcher
// thread, except Interrupt (any thread) and Cancel (after that thread ended).
class TCupsSubscription {
 public:
  // Events: the notify-events keywords to subscribe to.
  explicit TCupsSubscription(std::vector<std::string> Events);
  ~TCupsSubscription();
  TCupsSubscription(const TCupsSubscription&) = delete;
  TCupsSubscription& operator=(const TCupsSubscription&) = delete;

  // Connects and subscribes when not done yet. False with Error when the
  // server cannot be reached or refuses. A subscription that is still known
  // to the server is kept; a new one sets Lost (events may be missing).
  bool Open(std::string& Error, bool& Lost);
  // The events after the last one read, in order. Lost is set when CUPS
  // dropped some (a gap in the sequence numbers) or the subscription had to
  // be made again. False with Error when the connection failed: the caller
  // Disconnects and Opens again later.
  bool Poll(std::vector<TCupsEvent>& Events, bool& Lost, std::string& Error);
  // Closes the connection (the subscription stays on the server).
  void Disconnect();
  // Any thread: makes a blocked request give up at once.
  void Interrupt();
  // Cancels the subscription on the server, on a connection of its own with
  // a short time-out, and disconnects. Not while the reading thread runs.
  void Cancel();
  int SubscriptionId() const { return Id; }

  // Look-ups on the subscription's connection (Open first).
  TLookup GetJob(uint32_t JobId, TCupsJobInfo& Info);
  TLookup GetPrinter(const std::string& Name, TCupsPrinterInfo& Info);
  bool GetPrinters(std::vector<TCupsPrinterInfo>& Printers);
  // The identifier and name of every job the server knows (history included).
  bool GetJobNames(std::map<uint32_t, std::string>& Jobs);

 private:
  struct THttp;
  bool Create(std::string& Error);
  bool Renew();
  std::vector<std::string> Events;
  std::mutex HttpLock;  // guards Http for Interrupt
  std::unique_ptr<THttp> Http;
  std::atomic<bool> Interrupted{false};
  int Id = 0;
  int NextSequence = 1;
  std::chrono::steady_clock::time_point Renewed;
};

}  // namespace zelvio
