#include "printers/PrintersWatcher.h"

#include <algorithm>

#include "platform/linux/cups/CupsEvents.h"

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

bool HasPrefix(const std::vector<std::string>& List, const std::string& Prefix) {
  return std::any_of(List.begin(), List.end(),
                     [&](const std::string& S) { return S.rfind(Prefix, 0) == 0; });
}

}  // namespace

TExtendedInfoPrinter PrinterEventRecord(const TCupsPrinterInfo& Info) {
  TExtendedInfoPrinter R;
  R.Name = Info.Name;
  if (!Info.MakeAndModel.empty()) R.DriverName = Info.MakeAndModel;
  // The attribute bits of the printer lists: queued, default, shared,
  // network or local, work offline, raw only.
  uint32_t Attributes = 0x1;
  if (Info.IsDefault) Attributes |= 0x4;
  if (Info.Shared) Attributes |= 0x8;
  Attributes |= (Info.Type & 0x2) != 0 ? 0x10 : 0x40;  // CUPS_PRINTER_REMOTE
  if (HasPrefix(Info.Reasons, "offline")) Attributes |= 0x400;
  if (Info.MakeAndModel == "Local Raw Printer") Attributes |= 0x1000;
  R.Attributes = Attributes;
  if (Info.QueuedJobs) R.JobCountSinceLastReset = *Info.QueuedJobs;
  // Negative values (quality codes) are taken unsigned, as the record holds them.
  if (Info.XResolution) R.HorizontalResolution = static_cast<uint32_t>(*Info.XResolution);
  if (Info.YResolution) R.VerticalResolution = static_cast<uint32_t>(*Info.YResolution);
  return R;
}

TPrintersWatcher::TPrintersWatcher(TEventLog& Logger, TWatcherTiming WatcherTiming)
    : Log(Logger), Timing(WatcherTiming) {}

TPrintersWatcher::~TPrintersWatcher() { Stop(); }

void TPrintersWatcher::Start() {
  if (Thread.joinable()) return;
  Stopping = false;
  Subscription = std::make_unique<TCupsSubscription>(PrinterEvents);
  Thread = std::thread([this] { Execute(); });
}

void TPrintersWatcher::Stop() {
  if (!Thread.joinable()) return;
  {
    std::lock_guard Guard(WaitLock);
    Stopping = true;
  }
  Wake.notify_all();
  Subscription->Interrupt();
  Thread.join();
  Subscription->Cancel();
  Subscription.reset();
  Connected = false;
}

void TPrintersWatcher::Wait(std::chrono::milliseconds Time) {
  std::unique_lock Guard(WaitLock);
  Wake.wait_for(Guard, Time, [this] { return Stopping.load(); });
}

void TPrintersWatcher::Subscribe(uint32_t Mask, TPrinterChangeEvent Event) {
  std::lock_guard Guard(SubscriptionLock);
  for (auto& [M, List] : Subscriptions) {
    if (M == Mask) {
      List.push_back(std::move(Event));
      return;
    }
  }
  Subscriptions.emplace_back(Mask, std::vector<TPrinterChangeEvent>{std::move(Event)});
}

void TPrintersWatcher::Unsubscribe(const void* Owner) {
  std::lock_guard Guard(SubscriptionLock);
  for (auto& [Mask, List] : Subscriptions)
    std::erase_if(List, [Owner](const TPrinterChangeEvent& E) { return E.Owner == Owner; });
}

void TPrintersWatcher::Execute() {
  bool EverConnected = false;
  bool ReportedDown = false;
  while (!Stopping) {
    if (!Connected) {
      std::string Error;
      bool Lost = false;
      if (!Subscription->Open(Error, Lost)) {
        if (Stopping) break;
        if (!ReportedDown)
          Log.Warning("Printers watcher: " + Error + "; retrying in the background");
        ReportedDown = true;
        Wait(Timing.RetryInterval);
        continue;
      }
      if (ReportedDown) Log.Info("Printers watcher: following the CUPS server's queues again");
      ReportedDown = false;
      // The queues as they are now; after an absence, what changed meanwhile
      // is announced.
      Resync(EverConnected);
      EverConnected = true;
      Connected = true;
    }
    std::vector<TCupsEvent> Events;
    std::string Error;
    bool Lost = false;
    if (!Subscription->Poll(Events, Lost, Error)) {
      Connected = false;
      Subscription->Disconnect();
      if (Stopping) break;
      Log.Warning("Printers watcher: " + Error + "; retrying in the background");
      ReportedDown = true;
      continue;
    }
    for (const auto& Event : Events) {
      if (Stopping) break;
      HandleEvent(Event);
    }
    if (Lost && !Stopping) Resync(true);
    Wait(Timing.PollInterval);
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

TExtendedInfoPrinter TPrintersWatcher::Record(const std::string& Name, bool Lookup) {
  TCupsPrinterInfo Info;
  if (Lookup && Subscription->GetPrinter(Name, Info) == TLookup::lkFound)
    return PrinterEventRecord(Info);
  TExtendedInfoPrinter R;
  R.Name = Name;
  return R;
}

void TPrintersWatcher::HandleEvent(const TCupsEvent& E) {
  if (E.JobId != 0 || E.PrinterName.empty()) return;
  const TCondition Condition = ConditionOf(E.PrinterState, E.PrinterAccepting, E.PrinterReasons);
  if (E.Event == "printer-added") {
    Known[E.PrinterName] = Condition;
    Notify(pcAddPrinter, Record(E.PrinterName, true));
  } else if (E.Event == "printer-deleted") {
    Known.erase(E.PrinterName);
    Notify(pcDeletePrinter, Record(E.PrinterName, false));
  } else if (E.Event == "printer-modified") {
    // A queue being deleted is modified first: that is no change of its own.
    TCupsPrinterInfo Info;
    if (Subscription->GetPrinter(E.PrinterName, Info) != TLookup::lkFound) return;
    Known[E.PrinterName] = Condition;
    Notify(pcSetPrinter, PrinterEventRecord(Info));
  } else {
    // State changes: only a real change of the queue's condition counts;
    // a queue not announced yet (its state changes come before its
    // addition) is only remembered.
    auto Found = Known.find(E.PrinterName);
    if (Found == Known.end()) {
      Known[E.PrinterName] = Condition;
      return;
    }
    if (Found->second == Condition) return;
    Found->second = Condition;
    // A queue being deleted stops first: that is no change of its own.
    TCupsPrinterInfo Info;
    if (Subscription->GetPrinter(E.PrinterName, Info) != TLookup::lkFound) return;
    Notify(pcSetPrinter, PrinterEventRecord(Info));
  }
}

void TPrintersWatcher::Resync(bool Announce) {
  std::vector<TCupsPrinterInfo> Printers;
  if (!Subscription->GetPrinters(Printers)) return;
  std::map<std::string, TCondition> Now;
  for (const auto& P : Printers) Now[P.Name] = ConditionOf(P.State, P.Accepting, P.Reasons);
  if (Announce) {
    for (const auto& [Name, Condition] : Known)
      if (Now.count(Name) == 0) Notify(pcDeletePrinter, Record(Name, false));
    for (const auto& P : Printers) {
      auto Old = Known.find(P.Name);
      if (Old == Known.end())
        Notify(pcAddPrinter, PrinterEventRecord(P));
      else if (!(Old->second == Now[P.Name]))
        Notify(pcSetPrinter, PrinterEventRecord(P));
    }
  }
  Known = std::move(Now);
}

void TPrintersWatcher::Notify(uint32_t Flags, const TExtendedInfoPrinter& Printer) {
  std::lock_guard Guard(SubscriptionLock);
  for (const auto& [Mask, List] : Subscriptions) {
    if ((Mask & Flags) == 0) continue;
    for (const auto& Event : List) {
      try {
        Event.Call(Flags, Printer, false);
      } catch (const std::exception& Ex) {
        Log.Error(std::string("Printers watcher: a printer event callback failed: ") + Ex.what());
      }
    }
  }
}

}  // namespace zelvio
