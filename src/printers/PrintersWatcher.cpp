#include "printers/PrintersWatcher.h"

#include <algorithm>

namespace zelvio {

namespace {

// The printer events of every queue, queues added later included.
const std::vector<std::string> PrinterEvents = {"printer-added", "printer-modified",
                                                "printer-deleted", "printer-state-changed"};

// Reasons that come and go with the jobs on a queue, not with the queue.
bool JobActivityReason(const std::string& Reason) {
  return Reason == "none" || Reason.rfind("cups-", 0) == 0 || Reason == "connecting-to-device" ||
         Reason == "moving-to-paused";
}

}  // namespace

TExtendedInfoPrinter PrinterEventRecord(const TExtendedInfoPrinter& Complete) {
  TExtendedInfoPrinter R;
  R.Name = Complete.Name;
  R.DriverName = Complete.DriverName;
  R.Attributes = Complete.Attributes;
  R.JobCountSinceLastReset = Complete.JobCountSinceLastReset;
  R.HorizontalResolution = Complete.HorizontalResolution;
  R.VerticalResolution = Complete.VerticalResolution;
  // The queue's condition, as the lists show it.
  R.PrinterState = Complete.PrinterState;
  R.PrinterStatus = Complete.PrinterStatus;
  R.ExtendedPrinterStatus = Complete.ExtendedPrinterStatus;
  R.DetectedErrorState = Complete.DetectedErrorState;
  R.WorkOffline = Complete.WorkOffline;
  R.ErrorDescription = Complete.ErrorDescription;
  return R;
}

TPrintersWatcher::TPrintersWatcher(std::unique_ptr<TPrintEventSource> Source, TEventLog& Logger,
                                   TWatcherTiming Timing, TQueueObserver* QueueObserver)
    : TSubscriptionThread(std::move(Source), Logger, Timing, "Printers watcher",
                          "following the CUPS server's queues again"),
      Observer(QueueObserver) {}

TPrintersWatcher::~TPrintersWatcher() { Stop(); }

void TPrintersWatcher::Subscribe(uint32_t Mask, TPrinterChangeEvent Event) {
  auto Entry = std::make_shared<TEntry>(Event.Owner, std::move(Event.Call));
  std::lock_guard Guard(SubscriptionLock);
  ByOwner.emplace(Entry->Owner, Entry);
  for (auto& [M, List] : Subscriptions) {
    if (M == Mask) {
      List.push_back(std::move(Entry));
      return;
    }
  }
  Subscriptions.emplace_back(Mask, std::vector<std::shared_ptr<TEntry>>{std::move(Entry)});
}

void TPrintersWatcher::Unsubscribe(const void* Owner) {
  std::vector<std::shared_ptr<TEntry>> Gone;
  {
    std::lock_guard Guard(SubscriptionLock);
    const auto [First, Last] = ByOwner.equal_range(Owner);
    for (auto It = First; It != Last; ++It) {
      It->second->Removed = true;
      Gone.push_back(It->second);
    }
    ByOwner.erase(First, Last);
    RemovedEntries += Gone.size();
    // Swept once the removed entries are the greater part: linear over
    // any series of withdrawals.
    if (!Gone.empty() && RemovedEntries > ByOwner.size()) {
      for (auto& [Mask, List] : Subscriptions)
        std::erase_if(List, [](const std::shared_ptr<TEntry>& E) { return E->Removed; });
      RemovedEntries = 0;
    }
  }
  // Outside the lock: waits for a call of Owner in progress on the watcher thread.
  for (const auto& Entry : Gone) Entry->Withdraw();
}

void TPrintersWatcher::Connected(bool Reconnected, bool /*Lost*/) {
  // The queues as they are now; after an absence, what changed meanwhile
  // is announced.
  Resync(Reconnected);
}

void TPrintersWatcher::PollFailed() {
  if (Observer != nullptr) Observer->QueuesUnknown();
}

void TPrintersWatcher::Received(const std::vector<TPrintEvent>& Events, bool Lost) {
  for (const auto& Event : Events) {
    if (Stopping()) return;
    HandleEvent(Event);
  }
  if ((Lost || ResyncPending) && !Stopping()) {
    Stale.clear();
    Resync(true);
    return;
  }
  RefreshStale();
}

bool TPrintersWatcher::Lookup(const std::string& Name, TQueueInfo& Info, bool Reconfigured) {
  Stale.erase(Name);
  LastRead[Name] = std::chrono::steady_clock::now();
  const TLookup Result = Source().GetPrinter(Name, Info);
  if (Result == TLookup::lkFailed && Observer != nullptr && !ResyncPending) {
    // The lists cannot follow this change: they are read anew later.
    Observer->QueuesUnknown();
    ResyncPending = true;
  }
  if (Result != TLookup::lkFound) return false;
  if (Observer != nullptr) Observer->QueueChanged(Info, Reconfigured);
  return true;
}

void TPrintersWatcher::RefreshStale() {
  // Jobs printing one after the other change a queue's record with each
  // job: it is read when RereadInterval has passed since the last read,
  // and the queues not yet due stay stale for a later read of events.
  const auto Now = std::chrono::steady_clock::now();
  std::set<std::string> Names;
  Names.swap(Stale);
  for (const auto& Name : Names) {
    if (Known.count(Name) == 0) continue;
    if (Stopping() || ResyncPending) {
      Stale.insert(Name);
      continue;
    }
    const auto Read = LastRead.find(Name);
    if (Read != LastRead.end() && Now - Read->second < RereadInterval) {
      Stale.insert(Name);
      continue;
    }
    TQueueInfo Info;
    Lookup(Name, Info, false);
  }
}

TPrintersWatcher::TCondition TPrintersWatcher::ConditionOf(
    int State, bool Accepting, const std::vector<std::string>& Reasons) {
  TCondition C;
  C.Stopped = State == 5;
  C.Accepting = Accepting;
  for (const auto& R : Reasons)
    if (!JobActivityReason(R)) C.Reasons.push_back(R);
  std::sort(C.Reasons.begin(), C.Reasons.end());
  return C;
}

TExtendedInfoPrinter TPrintersWatcher::Record(const std::string& Name, bool WithLookup) {
  TQueueInfo Info;
  if (WithLookup && Lookup(Name, Info, true)) return PrinterEventRecord(Info.Record);
  TExtendedInfoPrinter R;
  R.Name = Name;
  return R;
}

void TPrintersWatcher::HandleEvent(const TPrintEvent& E) {
  if (E.PrinterName.empty()) return;
  if (E.JobId != 0) {
    // A job came or went: the queue's job count changed.
    if (Observer != nullptr && Known.count(E.PrinterName) != 0) Stale.insert(E.PrinterName);
    return;
  }
  const TCondition Condition = ConditionOf(E.PrinterState, E.PrinterAccepting, E.PrinterReasons);
  if (E.Event == "printer-added") {
    Known[E.PrinterName] = Condition;
    Notify(pcAddPrinter, Record(E.PrinterName, true));
  } else if (E.Event == "printer-deleted") {
    Known.erase(E.PrinterName);
    LastRead.erase(E.PrinterName);
    Stale.erase(E.PrinterName);
    if (Observer != nullptr) Observer->QueueDeleted(E.PrinterName);
    Notify(pcDeletePrinter, Record(E.PrinterName, false));
  } else if (E.Event == "printer-config-changed") {
    // The lists read the queue's record again (a driver CUPS finished
    // making in the background, supplies a backend reported), and its
    // capabilities when its configuration time moved. No event for pages:
    // CUPS sends these while jobs print.
    if (Observer != nullptr && Known.count(E.PrinterName) != 0) {
      TQueueInfo Info;
      Lookup(E.PrinterName, Info, false);
    }
  } else if (E.Event == "printer-modified") {
    // A queue not announced yet is announced by its addition, and a queue
    // being deleted is modified first: neither is a change of its own.
    if (Known.count(E.PrinterName) == 0) return;
    TQueueInfo Info;
    if (!Lookup(E.PrinterName, Info, true)) return;
    Known[E.PrinterName] = Condition;
    Notify(pcSetPrinter, PrinterEventRecord(Info.Record));
  } else {
    // State changes: only a real change of an announced queue's condition
    // counts. A queue not announced yet (CUPS sends its state changes before
    // its addition) or already deleted (it stops after its deletion) is not
    // remembered: its addition comes with its own condition, and a deleted
    // queue must not come back at the next resynchronisation.
    auto Found = Known.find(E.PrinterName);
    if (Found == Known.end()) return;
    if (Found->second == Condition) {
      // Its jobs come and go: the lists' record is read again, once.
      if (Observer != nullptr) Stale.insert(E.PrinterName);
      return;
    }
    Found->second = Condition;
    // A queue being deleted stops first: that is no change of its own.
    TQueueInfo Info;
    if (!Lookup(E.PrinterName, Info, false)) return;
    Notify(pcSetPrinter, PrinterEventRecord(Info.Record));
  }
}

void TPrintersWatcher::Resync(bool Announce) {
  std::vector<TQueueInfo> Printers;
  if (!Source().GetPrinters(Printers)) {
    if (Observer != nullptr) Observer->QueuesUnknown();
    ResyncPending = true;
    return;
  }
  ResyncPending = false;
  if (Observer != nullptr) Observer->QueuesListed(Printers);
  std::map<std::string, TCondition> Now;
  for (const auto& P : Printers)
    if (P.Record.Name.HasValue())
      Now[P.Record.Name.Value()] = ConditionOf(P.State, P.Accepting, P.Reasons);
  if (Announce) {
    for (const auto& [Name, Condition] : Known)
      if (Now.count(Name) == 0) Notify(pcDeletePrinter, Record(Name, false));
    for (const auto& P : Printers) {
      if (!P.Record.Name.HasValue()) continue;
      auto Old = Known.find(P.Record.Name.Value());
      if (Old == Known.end())
        Notify(pcAddPrinter, PrinterEventRecord(P.Record));
      else if (!(Old->second == Now[P.Record.Name.Value()]))
        Notify(pcSetPrinter, PrinterEventRecord(P.Record));
    }
  }
  Known = std::move(Now);
}

void TPrintersWatcher::Notify(uint32_t Flags, const TExtendedInfoPrinter& Printer) {
  std::vector<std::shared_ptr<TEntry>> Targets;
  {
    std::lock_guard Guard(SubscriptionLock);
    for (const auto& [Mask, List] : Subscriptions)
      if ((Mask & Flags) != 0)
        for (const auto& Entry : List)
          if (!Entry->Removed) Targets.push_back(Entry);
  }
  // Called without the lock: a slow page holds up no subscription.
  for (const auto& Entry : Targets) {
    try {
      Entry->Call(Flags, Printer, false);
    } catch (const std::exception& Ex) {
      Log.Error(std::string("Printers watcher: a printer event callback failed: ") + Ex.what());
    }
  }
}

}  // namespace zelvio
