#pragma once
// The print job watcher: one thread for the process that follows every job
// of every CUPS queue (queues added later included) through one event
// subscription, turns each event into a TPrintJobStatus, keeps the recent
// statuses of the last 200 jobs, and calls the callbacks registered for a
// job. A job that leaves the queue (completed, cancelled, aborted) gives
// the final status.
//
// Threads: Start, Stop, RegisterJob, FindJobIdByDocumentName and
// RemoveCallbacks on the main thread; callbacks on the watcher thread (and on
// the caller's thread while RegisterJob replays). CallbackLock is always
// taken before CacheLock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/EventLog.h"
#include "printers/PrintJobStatus.h"

namespace zelvio {

class TCupsSubscription;
struct TCupsEvent;
struct TCupsJobInfo;

// Change flags of a cached status: the job was added, changed, or left the
// queue (the final status).
enum : uint32_t { jcAddJob = 0x100, jcSetJob = 0x200, jcDeleteJob = 0x400 };

// A callback bound to an object: job identifier, the status (borrowed for
// the call) and whether it is the job's final status. Callbacks run with
// CallbackLock held and must not call back into the watcher.
struct TPrintJobStatusEvent {
  const void* Owner = nullptr;  // what RemoveCallbacks matches
  std::function<void(uint32_t JobId, const TPrintJobStatus& Status, bool Final)> Call;
};

struct TPrintJobStatusCacheItem {
  TPrintJobStatus Status;
  uint32_t ChangeFlags = 0;
};

// How often the watchers ask CUPS for events (CUPS does not hold a request
// until an event comes) and retry a server that is not reachable.
struct TWatcherTiming {
  std::chrono::milliseconds PollInterval{20};
  std::chrono::milliseconds RetryInterval{1000};
};

class TPrintJobsWatcher {
 public:
  static constexpr size_t MaxCachedJobs = 200;

  explicit TPrintJobsWatcher(TEventLog& Log, TWatcherTiming Timing = {});
  // Stops the thread when it still runs.
  ~TPrintJobsWatcher();
  TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
  TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

  // Starts the thread; it subscribes in the background and keeps retrying
  // while no CUPS server answers, so this never blocks.
  void Start();
  // Wakes the thread, joins it and cancels the subscription; returns within
  // a second even when the server hangs.
  void Stop();
  // True while the subscription is live (tests and the status display).
  bool Subscribed() const { return Connected.load(); }

  // Adds the callback for the job and replays the job's cached statuses to
  // it at once, the last with final true when the job has left the queue.
  // A job the watcher has not seen is looked up after the next read of
  // events, so that one which ended unseen still gets its final status.
  void RegisterJob(uint32_t JobId, TPrintJobStatusEvent Event);
  // The newest cached job whose document name contains Text (letter case
  // matters); 0 when none.
  uint32_t FindJobIdByDocumentName(const std::string& Text);
  // Drops all callbacks of the job.
  void RemoveJob(uint32_t JobId);
  // Drops every callback of Owner (a handler being released); no callback of
  // it runs after this returns.
  void RemoveCallbacks(const void* Owner);

 private:
  // What the thread knows of a job beyond the event itself.
  struct TJobTrack {
    bool Fetched = false;
    bool SawProcessing = false;
    bool Final = false;
    TNullable<std::string> Paper, User;
    TNullable<uint32_t> Priority, TotalPages;
  };

  void Execute();
  void Wait(std::chrono::milliseconds Time);
  void HandleEvent(const TCupsEvent& Event);
  void Resync();
  void ForgetReusedJobs();
  void CheckRegistered(const std::set<uint32_t>& Ids);
  void ReportFromInfo(uint32_t JobId, bool Found, const TCupsJobInfo& Info, bool OnlyIfChanged);
  void FetchDetails(uint32_t JobId, TJobTrack& Track);
  TJobTrack& Track(uint32_t JobId);
  void Deliver(uint32_t JobId, const TPrintJobStatus& Status, uint32_t Flags);
  void RemoveJobLocked(uint32_t JobId);

  TEventLog& Log;
  TWatcherTiming Timing;

  std::mutex CallbackLock;
  std::mutex CacheLock;
  std::map<uint32_t, std::vector<TPrintJobStatusEvent>> Callbacks;
  std::map<uint32_t, std::vector<TPrintJobStatusCacheItem>> Cache;
  std::deque<uint32_t> CacheOrder;  // first seen first

  // Registered jobs not seen yet (guarded by CallbackLock).
  std::set<uint32_t> ToCheck;

  // Watcher thread only.
  std::map<uint32_t, TJobTrack> Tracks;
  std::unique_ptr<TCupsSubscription> Subscription;

  std::thread Thread;
  std::mutex WaitLock;
  std::condition_variable Wake;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Connected{false};
};

}  // namespace zelvio
