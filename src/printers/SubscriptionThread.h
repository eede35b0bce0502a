#pragma once
// The thread both watchers share: it subscribes to the print system's
// events through a TPrintEventSource and reads them; while the server cannot
// be reached it retries every retry interval; after an outage (or when the
// server dropped events) the watcher resynchronises its state. Start never
// blocks; Stop wakes the thread, joins it and cancels the subscription.
//
// How often it reads: every PollInterval while events come (and for FastFor
// after the last one), slowing down to IdleInterval when nothing happens.
// Wake makes it read at once and at full pace again (a job was registered);
// Ring does the same for the print system's doorbell, but a read follows
// the previous one by at least PollInterval, so that a burst of events is
// read in a few requests, not one per event. Sync waits for a read that
// began after the call.
//
// Threads: Start, Stop and Subscribed on the owner's thread (the main
// thread); Wake and Sync on any thread but the watcher's; the hooks on the
// watcher thread. A derived watcher calls Stop() in its destructor, before
// its own members go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/EventLog.h"
#include "printers/PrintSources.h"

namespace zelvio {

// How often the watchers ask for events (the server does not hold a request
// until an event comes) and retry a server that is not reachable. Idle reads
// slow down from PollInterval to IdleInterval, doubling each time nothing
// came.
struct TWatcherTiming {
  std::chrono::milliseconds PollInterval{20};
  std::chrono::milliseconds RetryInterval{1000};
  std::chrono::milliseconds IdleInterval{1000};
  // How long after the last event reads keep the full pace.
  std::chrono::milliseconds FastFor{1000};
};

// How a Sync ended: the events up to the call were handled, the server
// stayed silent too long, or the subscription is not live (not made yet,
// the server lost, stopping).
enum class TSyncResult { srSynced, srTimedOut, srUnavailable };

class TSubscriptionThread {
 public:
  TSubscriptionThread(const TSubscriptionThread&) = delete;
  TSubscriptionThread& operator=(const TSubscriptionThread&) = delete;

  void Start();
  void Stop();
  // True while the subscription is live (tests and the status display).
  bool Subscribed() const { return Live.load(); }
  // Any thread: the next read of events happens now, at full pace.
  void Wake();
  // Any thread: the next read happens at full pace, PollInterval after the
  // previous one began at the soonest.
  void Ring();
  // Any thread but the watcher's: waits until a read of events that began
  // after this call has been handled. srTimedOut when none ends within
  // Timeout (within a moment when the read in progress has already run
  // longer than Timeout: a silent server fails the callers quickly instead
  // of each waiting in turn); srUnavailable when the subscription is not
  // live or the read fails.
  TSyncResult Sync(std::chrono::milliseconds Timeout);

 protected:
  // Name starts the log lines ("Print job watcher"); BackText is logged when
  // the server answers again after an outage.
  TSubscriptionThread(std::unique_ptr<TPrintEventSource> Source, TEventLog& Log,
                      TWatcherTiming Timing, std::string Name, std::string BackText);
  virtual ~TSubscriptionThread();

  // The subscription is (again) live. Reconnected: not the first time;
  // Lost: events may be missing.
  virtual void Connected(bool Reconnected, bool Lost) = 0;
  // Right before each read of events, and when that read failed.
  virtual void BeforePoll() {}
  virtual void PollFailed() {}
  // The events of one read; Lost when the server dropped some.
  virtual void Received(const std::vector<TPrintEvent>& Events, bool Lost) = 0;
  // After a read: true while the watcher has work left for a later read,
  // which keeps the full pace.
  virtual bool WorkLeft() const { return false; }

  bool Stopping() const { return StopRequested.load(); }
  TPrintEventSource& Source() { return *EventSource; }
  TEventLog& Log;

 private:
  void Execute();
  void Wait(std::chrono::milliseconds Time);
  // A read began (Number) or ended (Ok: handled).
  void PollBegins(uint64_t& Number);
  void PollEnds(uint64_t Number, bool Ok);

  std::unique_ptr<TPrintEventSource> EventSource;
  TWatcherTiming Timing;
  std::string Name, BackText;
  std::thread Thread;
  std::mutex WaitLock;
  std::condition_variable Rouse;
  std::condition_variable Synced;
  std::atomic<bool> StopRequested{false};
  std::atomic<bool> Live{false};
  // Guarded by WaitLock.
  bool WakeRequested = false;
  bool RingRequested = false;
  bool Connecting = false;  // the first subscription is being made
  uint64_t PollsBegun = 0, PollsHandled = 0, PollsFailed = 0;
  std::chrono::steady_clock::time_point PollBegan;
  bool Polling = false;
};

}  // namespace zelvio
