/*
 * Runs the loop that opens an event source, polls it and passes the results to the derived
 * watcher's hooks. Live selects the step: while false Execute tries to open, while true it polls,
 * and a failed poll leads back to opening. Stop sets the flag that both the loop and its waits
 * test.
 */
#include "printers/SubscriptionThread.h"

namespace zelvio {

TSubscriptionThread::TSubscriptionThread(std::unique_ptr<TPrintEventSource> Source,
                                         TEventLog& Logger, TWatcherTiming WatcherTiming,
                                         std::string WatcherName, std::string Back)
    : Log(Logger),
      EventSource(std::move(Source)),
      Timing(WatcherTiming),
      Name(std::move(WatcherName)),
      BackText(std::move(Back)) {}

TSubscriptionThread::~TSubscriptionThread() { Stop(); }

void TSubscriptionThread::Start() {
  if (Thread.joinable() || !EventSource) return;
  StopRequested = false;
  Thread = std::thread([this] { Execute(); });
}

void TSubscriptionThread::Stop() {
  if (!Thread.joinable()) return;
  {
    // Under WaitLock the flag cannot change between Wait's test and its falling asleep; otherwise
    // the wake-up could be missed and Stop would sit out the interval.
    std::lock_guard Guard(WaitLock);
    StopRequested = true;
  }
  Wake.notify_all();
  EventSource->Interrupt();
  Thread.join();
  // Only after the join, when the watcher thread no longer uses the source.
  EventSource->Cancel();
  Live = false;
}

void TSubscriptionThread::Wait(std::chrono::milliseconds Time) {
  std::unique_lock Guard(WaitLock);
  Wake.wait_for(Guard, Time, [this] { return StopRequested.load(); });
}

void TSubscriptionThread::Execute() {
  bool EverConnected = false;
  bool ReportedDown = false;
  while (!Stopping()) {
    if (!Live) {
      std::string Error;
      bool Lost = false;
      if (!EventSource->Open(Error, Lost)) {
        if (Stopping()) break;
        if (!ReportedDown) Log.Warning(Name + ": " + Error + "; retrying in the background");
        ReportedDown = true;
        Wait(Timing.RetryInterval);
        continue;
      }
      if (ReportedDown) Log.Info(Name + ": " + BackText);
      ReportedDown = false;
      Connected(EverConnected, Lost);
      EverConnected = true;
      // Set after Connected returns, so Subscribed turns true once the derived watcher has done
      // its synchronisation.
      Live = true;
    }
    BeforePoll();
    std::vector<TPrintEvent> Events;
    std::string Error;
    bool Lost = false;
    if (!EventSource->Poll(Events, Lost, Error)) {
      PollFailed();
      Live = false;
      EventSource->Disconnect();
      if (Stopping()) break;
      Log.Warning(Name + ": " + Error + "; retrying in the background");
      ReportedDown = true;
      // Reopens at once; the retry interval applies only after a failed Open, which then logs no
      // second warning.
      continue;
    }
    if (!Stopping()) Received(Events, Lost);
    Wait(Timing.PollInterval);
  }
}

}  // namespace zelvio
