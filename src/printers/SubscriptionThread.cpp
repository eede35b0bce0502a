#include "printers/SubscriptionThread.h"

#include <algorithm>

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
  {
    std::lock_guard Guard(WaitLock);
    Connecting = true;
  }
  Thread = std::thread([this] { Execute(); });
}

void TSubscriptionThread::Stop() {
  if (!Thread.joinable()) return;
  {
    std::lock_guard Guard(WaitLock);
    StopRequested = true;
  }
  Rouse.notify_all();
  Synced.notify_all();
  EventSource->Interrupt();
  Thread.join();
  EventSource->Cancel();
  Live = false;
}

void TSubscriptionThread::Wake() {
  {
    std::lock_guard Guard(WaitLock);
    WakeRequested = true;
  }
  Rouse.notify_all();
}

void TSubscriptionThread::Ring() {
  {
    std::lock_guard Guard(WaitLock);
    RingRequested = true;
  }
  Rouse.notify_all();
}

TSyncResult TSubscriptionThread::Sync(std::chrono::milliseconds Timeout) {
  // A read that has already outrun Timeout gets this much more of each
  // caller (the server may just have woken up).
  constexpr std::chrono::milliseconds Grace{200};
  const auto Called = std::chrono::steady_clock::now();
  const auto Until = Called + Timeout;
  std::unique_lock Guard(WaitLock);
  // Right after the start: the first subscription is on its way.
  Synced.wait_until(Guard, Until, [this] { return !Connecting || StopRequested.load(); });
  if (!Live.load() || StopRequested.load()) return TSyncResult::srUnavailable;
  // A read in progress may have missed what happened just before this call.
  const uint64_t Ticket = PollsBegun + 1;
  WakeRequested = true;
  Rouse.notify_all();
  for (;;) {
    if (PollsHandled >= Ticket) return TSyncResult::srSynced;
    if (PollsFailed >= Ticket || !Live.load() || StopRequested.load())
      return TSyncResult::srUnavailable;
    const auto Deadline =
        Polling ? std::min(Until, std::max(PollBegan + Timeout, Called + Grace)) : Until;
    if (std::chrono::steady_clock::now() >= Deadline) return TSyncResult::srTimedOut;
    Synced.wait_until(Guard, Deadline);
  }
}

void TSubscriptionThread::PollBegins(uint64_t& Number) {
  std::lock_guard Guard(WaitLock);
  Number = ++PollsBegun;
  WakeRequested = false;
  RingRequested = false;
  Polling = true;
  PollBegan = std::chrono::steady_clock::now();
}

void TSubscriptionThread::PollEnds(uint64_t Number, bool Ok) {
  {
    std::lock_guard Guard(WaitLock);
    Polling = false;
    if (Ok)
      PollsHandled = Number;
    else
      PollsFailed = Number;
  }
  Synced.notify_all();
}

void TSubscriptionThread::Wait(std::chrono::milliseconds Time) {
  std::unique_lock Guard(WaitLock);
  auto Until = std::chrono::steady_clock::now() + Time;
  for (;;) {
    if (StopRequested.load() || WakeRequested) return;
    const auto Now = std::chrono::steady_clock::now();
    if (RingRequested) {
      const auto Due = PollBegan + Timing.PollInterval;
      if (Now >= Due) return;
      Until = std::min(Until, Due);
    }
    if (Now >= Until) return;
    Rouse.wait_until(Guard, Until);
  }
}

void TSubscriptionThread::Execute() {
  bool EverConnected = false;
  bool ReportedDown = false;
  auto Interval = Timing.PollInterval;
  auto LastActive = std::chrono::steady_clock::now();
  while (!Stopping()) {
    if (!Live) {
      std::string Error;
      bool Lost = false;
      if (!EventSource->Open(Error, Lost)) {
        {
          std::lock_guard Guard(WaitLock);
          Connecting = false;
        }
        Synced.notify_all();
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
      {
        std::lock_guard Guard(WaitLock);
        Live = true;
        Connecting = false;
      }
      Synced.notify_all();
    }
    uint64_t Number = 0;
    PollBegins(Number);
    BeforePoll();
    std::vector<TPrintEvent> Events;
    std::string Error;
    bool Lost = false;
    if (!EventSource->Poll(Events, Lost, Error)) {
      PollFailed();
      {
        std::lock_guard Guard(WaitLock);
        Live = false;
      }
      PollEnds(Number, false);
      EventSource->Disconnect();
      if (Stopping()) break;
      Log.Warning(Name + ": " + Error + "; retrying in the background");
      ReportedDown = true;
      continue;
    }
    if (!Stopping()) Received(Events, Lost);
    PollEnds(Number, true);
    // Full pace while things change, slower and slower once nothing has for
    // a while.
    const auto Now = std::chrono::steady_clock::now();
    if (!Events.empty() || Lost || WorkLeft()) LastActive = Now;
    if (Now - LastActive < Timing.FastFor)
      Interval = Timing.PollInterval;
    else
      Interval = std::min(Interval * 2, std::max(Timing.IdleInterval, Timing.PollInterval));
    bool Woken = false;
    {
      std::lock_guard Guard(WaitLock);
      Woken = WakeRequested || RingRequested;
    }
    if (Woken) LastActive = Now;
    if (Woken) Interval = Timing.PollInterval;
    Wait(Interval);
    {
      std::lock_guard Guard(WaitLock);
      if (WakeRequested || RingRequested) {
        Interval = Timing.PollInterval;
        LastActive = std::chrono::steady_clock::now();
      }
    }
  }
  Synced.notify_all();
}

}  // namespace zelvio
