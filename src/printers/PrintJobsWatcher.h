#pragma once
// The print job watcher: one thread for the process that follows every job
// of every CUPS queue (queues added later included) through one event
// subscription, turns each event into a TPrintJobStatus, keeps the recent
// statuses of the last 200 jobs, and calls the callbacks registered for a
// job. A job that leaves the queue (completed, cancelled, aborted) gives
// the final status, whose word and text tell which of the three it was.
// The printers' state changes reach it too: a job waiting for a printer
// that stops, goes offline or runs out of paper gets a new status.
//
// Threads: Start, Stop, RegisterJob, FindJobIdByDocumentName and
// RemoveCallbacks on the main thread; callbacks on the watcher thread (and on
// the caller's thread while RegisterJob replays), never with a lock of the
// watcher held. CallbackLock is always taken before CacheLock.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/EventLog.h"
#include "printers/CallbackEntry.h"
#include "printers/PrintJobStatus.h"
#include "printers/SubscriptionThread.h"

namespace zelvio {

// Change flags of a cached status: the job was added, changed, or left the
// queue (the final status).
enum : uint32_t { jcAddJob = 0x100, jcSetJob = 0x200, jcDeleteJob = 0x400 };

// A callback bound to an object: job identifier, the status (borrowed for
// the call) and whether it is the job's final status. Callbacks run without
// the watcher's locks and may withdraw callbacks; they must not wait for the
// main thread.
struct TPrintJobStatusEvent {
  const void* Owner = nullptr;  // what RemoveCallbacks matches
  std::function<void(uint32_t JobId, const TPrintJobStatus& Status, bool Final)> Call;
};

struct TPrintJobStatusCacheItem {
  TPrintJobStatus Status;
  uint32_t ChangeFlags = 0;
};

class TPrintJobsWatcher : public TSubscriptionThread {
 public:
  static constexpr size_t MaxCachedJobs = 200;

  // Source: the job events of every queue. Start subscribes in the
  // background and keeps retrying while no server answers, so it never
  // blocks; Stop returns within a second even when the server hangs.
  TPrintJobsWatcher(std::unique_ptr<TPrintEventSource> Source, TEventLog& Log,
                    TWatcherTiming Timing = {});
  // Stops the thread when it still runs.
  ~TPrintJobsWatcher() override;

  // Adds the callback for the job and replays the job's cached statuses to
  // it at once, the last with final true when the job has left the queue.
  // A job the watcher has not seen is looked up after the next read of
  // events, so that one which ended unseen still gets its final status.
  void RegisterJob(uint32_t JobId, TPrintJobStatusEvent Event);
  // Any thread. The job's newest status without following it: the cached
  // one at once (on the caller's thread), else what the print system says
  // of it after the next read of events (on the watcher's thread). Nothing
  // is remembered of a job looked up this way, so a job that does not exist
  // yet is not taken for one that has ended. Done gets lkFound with the
  // status, lkNotFound, or lkFailed (the print system cannot be reached);
  // it must not wait for the main thread and may outlive its caller's
  // interest (it should hold what it touches).
  using TLookupDone = std::function<void(TLookup Result, const TPrintJobStatus& Status)>;
  void LookUpJob(uint32_t JobId, TLookupDone Done);
  // The newest cached job whose document name contains Text (letter case
  // matters); 0 when none.
  uint32_t FindJobIdByDocumentName(const std::string& Text);
  // Drops all callbacks of the job.
  void RemoveJob(uint32_t JobId);
  // Drops every callback of Owner (a handler being released); once this
  // returns no callback of it runs or is running (called from inside one of
  // its own callbacks, that call is the last).
  void RemoveCallbacks(const void* Owner);

 protected:
  void Connected(bool Reconnected, bool Lost) override;
  void BeforePoll() override;
  void PollFailed() override;
  void Received(const std::vector<TPrintEvent>& Events, bool Lost) override;

 private:
  using TEntry = TCallbackEntry<uint32_t, const TPrintJobStatus&, bool>;

  // What the thread knows of a job beyond the event itself.
  struct TJobTrack {
    bool Fetched = false;
    bool SawProcessing = false;
    bool Final = false;
    bool HeldByNobody = false;  // held only until its document has come
    TNullable<std::string> Paper, User;
    TNullable<uint32_t> Priority, TotalPages;
    // The last status delivered: the printer's changes are measured
    // against it.
    bool Delivered = false;
    bool Incoming = false;  // its document is coming in
    std::string Name, Printer;
    int State = 0;
    std::vector<std::string> Reasons;
    std::optional<uint32_t> CompletedPages;
    uint32_t Word = 0;
  };
  // The condition of a printer, from the events that carry it.
  struct TPrinterCondition {
    int State = 0;
    std::vector<std::string> Reasons;
  };

  void HandleEvent(const TPrintEvent& Event);
  void CheckIncoming();
  // A printer's condition changed: the jobs that wait for it or are on it
  // get a new status when their status word changes with it.
  void PrinterChanged(const std::string& Printer);
  // The status word of a job in State with Reasons on Printer as it is now.
  uint32_t WordOf(int State, const std::vector<std::string>& Reasons, const std::string& Printer,
                  bool Incoming);
  void Remember(TJobTrack& Track, const TPrintJobStatus& Status, int State,
                const std::vector<std::string>& Reasons);
  void Resync();
  void ForgetReusedJobs();
  void CheckRegistered(const std::set<uint32_t>& Ids);
  void AnswerLookups();
  void ReportFromInfo(uint32_t JobId, bool Found, const TJobInfo& Info, bool OnlyIfChanged);
  // Reads what the events do not carry into Track; false when the job cannot be read.
  bool FetchDetails(uint32_t JobId, TJobTrack& Track, TJobInfo& Info);
  TJobTrack& Track(uint32_t JobId);
  void Deliver(uint32_t JobId, const TPrintJobStatus& Status, uint32_t Flags);
  void RemoveJobLocked(uint32_t JobId);

  std::mutex CallbackLock;
  std::mutex CacheLock;
  std::map<uint32_t, std::vector<std::shared_ptr<TEntry>>> Callbacks;
  std::map<uint32_t, std::vector<TPrintJobStatusCacheItem>> Cache;
  std::deque<uint32_t> CacheOrder;  // first seen first

  // Registered jobs not seen yet (guarded by CallbackLock).
  std::set<uint32_t> ToCheck;
  // Look-ups waiting for the next read (guarded by CallbackLock).
  std::vector<std::pair<uint32_t, TLookupDone>> Lookups;
  // The entries of a delivery in progress (guarded by CallbackLock): a final
  // status takes them out of Callbacks before they are called, and a
  // withdrawal must still find them to wait for their call.
  std::vector<std::shared_ptr<TEntry>> Delivering;

  // Watcher thread only.
  std::map<uint32_t, TJobTrack> Tracks;
  std::map<std::string, TPrinterCondition> Printers;
  std::set<uint32_t> Registered;  // taken from ToCheck before each read
};

}  // namespace zelvio
