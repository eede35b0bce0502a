#pragma once
// The thread both watchers share: it subscribes to the print system's
// events through a TPrintEventSource, reads them every poll interval, and
// while the server cannot be reached retries every retry interval; after an
// outage (or when the server dropped events) the watcher resynchronises its
// state. Start never blocks; Stop wakes the thread, joins it and cancels the
// subscription.
//
// Threads: Start, Stop and Subscribed on the owner's thread (the main
// thread); the hooks on the watcher thread. A derived watcher calls Stop()
// in its destructor, before its own members go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/EventLog.h"
#include "printers/PrintSources.h"

namespace zelvio {

// How often the watchers ask for events (the server does not hold a request
// until an event comes) and retry a server that is not reachable.
struct TWatcherTiming {
  std::chrono::milliseconds PollInterval{20};
  std::chrono::milliseconds RetryInterval{1000};
};

class TSubscriptionThread {
 public:
  TSubscriptionThread(const TSubscriptionThread&) = delete;
  TSubscriptionThread& operator=(const TSubscriptionThread&) = delete;

  void Start();
  void Stop();
  // True while the subscription is live (tests and the status display).
  bool Subscribed() const { return Live.load(); }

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

  bool Stopping() const { return StopRequested.load(); }
  TPrintEventSource& Source() { return *EventSource; }
  TEventLog& Log;

 private:
  void Execute();
  void Wait(std::chrono::milliseconds Time);

  std::unique_ptr<TPrintEventSource> EventSource;
  TWatcherTiming Timing;
  std::string Name, BackText;
  std::thread Thread;
  std::mutex WaitLock;
  std::condition_variable Wake;
  std::atomic<bool> StopRequested{false};
  std::atomic<bool> Live{false};
};

}  // namespace zelvio
