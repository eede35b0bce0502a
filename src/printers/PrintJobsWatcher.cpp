#include "printers/PrintJobsWatcher.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zelvio {

namespace {

// At most this many jobs are remembered by the thread (identifiers grow, so
// the lowest go first).
constexpr size_t MaxTrackedJobs = 1000;

constexpr int JobProcessing = 5;

// What CUPS says of a job whose filter failed until the filter's own
// message is in.
constexpr const char* GenericFilterFailure = "Filter failed";

// Jobs coming in that are read again after each read of events, at most.
constexpr size_t MaxIncomingChecks = 16;

// The text of a status: the names of the status word. The printer's own
// message ("Idle.", "Ready to print.") is about the printer, not the job,
// and is not used.
std::string Description(uint32_t Word, const std::string& Otherwise) {
  std::string Names = StatusNamesText(Word);
  return Names.empty() ? Otherwise : Names;
}

// The text of a final status: how the job left the queue.
const char* EndText(int JobState) {
  switch (JobState) {
    case 7:
      return "Job canceled.";
    case 8:
      return "Job aborted.";
    default:
      return "Job completed.";
  }
}

}  // namespace

TPrintJobsWatcher::TPrintJobsWatcher(std::unique_ptr<TPrintEventSource> Source, TEventLog& Logger,
                                     TWatcherTiming Timing)
    : TSubscriptionThread(std::move(Source), Logger, Timing, "Print job watcher",
                          "following the CUPS server's jobs again") {}

TPrintJobsWatcher::~TPrintJobsWatcher() { Stop(); }

void TPrintJobsWatcher::Connected(bool Reconnected, bool Lost) {
  // Whatever happened while we were away is read from the jobs themselves.
  if (Reconnected) ForgetReusedJobs();
  if (Reconnected || Lost) Resync();
}

void TPrintJobsWatcher::BeforePoll() {
  // Registrations made before this read: their jobs' events are in it.
  std::lock_guard Guard(CallbackLock);
  Registered.merge(ToCheck);
  ToCheck.clear();
}

void TPrintJobsWatcher::PollFailed() {
  std::lock_guard Guard(CallbackLock);
  ToCheck.merge(Registered);
  Registered.clear();
}

void TPrintJobsWatcher::Received(const std::vector<TPrintEvent>& Events, bool Lost) {
  for (const auto& Event : Events) {
    if (Stopping()) return;
    HandleEvent(Event);
  }
  if (Lost && !Stopping()) {
    Log.Warning("Print job watcher: CUPS dropped job events; reading the jobs' state");
    Resync();
  }
  std::set<uint32_t> Ids;
  Ids.swap(Registered);
  if (!Ids.empty() && !Stopping()) CheckRegistered(Ids);
  AnswerLookups();
  CheckIncoming();
}

void TPrintJobsWatcher::LookUpJob(uint32_t JobId, TLookupDone Done) {
  std::optional<TPrintJobStatus> Cached;
  {
    std::lock_guard Guard(CallbackLock);
    {
      std::lock_guard CacheGuard(CacheLock);
      if (auto Found = Cache.find(JobId); Found != Cache.end() && !Found->second.empty())
        Cached = Found->second.back().Status;
    }
    if (!Cached) Lookups.emplace_back(JobId, Done);
  }
  if (Cached) {
    Done(TLookup::lkFound, *Cached);
    return;
  }
  Wake();
}

void TPrintJobsWatcher::AnswerLookups() {
  std::vector<std::pair<uint32_t, TLookupDone>> Now;
  {
    std::lock_guard Guard(CallbackLock);
    Now.swap(Lookups);
  }
  for (auto& [Id, Done] : Now) {
    TJobInfo Info;
    const TLookup Result = Stopping() ? TLookup::lkFailed : Source().GetJob(Id, Info);
    TPrintJobStatus S;
    if (Result == TLookup::lkFound) {
      // The status ReportFromInfo would give, from the job's attributes alone.
      const bool Final = JobEnded(Info.State);
      const bool HeldByNobody = Info.HoldUntil.empty() || Info.HoldUntil == "no-hold";
      const uint32_t Word =
          WordOf(Info.State, Info.Reasons, Info.PrinterName, Info.State == 4 && HeldByNobody);
      S.Id = Id;
      S.DocumentName = Info.Name;
      S.PrinterName = Info.PrinterName;
      if (Info.ImpressionsCompleted) S.CompletedPages = *Info.ImpressionsCompleted;
      if (!Info.Media.empty()) S.Paper = Info.Media;
      if (!Info.User.empty()) S.UserName = Info.User;
      if (Info.Priority) S.Priority = *Info.Priority;
      if (Info.TotalPages)
        S.TotalPages = *Info.TotalPages;
      else if (Final && Info.State == 9 && Info.ImpressionsCompleted)
        S.TotalPages = *Info.ImpressionsCompleted;
      S.State = Word;
      S.StateDescription = Final ? EndText(Info.State) : Description(Word, "");
      if (Final) S.DateCompleted = std::chrono::system_clock::now();
    }
    Done(Result, S);
  }
}

void TPrintJobsWatcher::CheckIncoming() {
  // CUPS sends no event when a job whose document has come in starts
  // waiting (on a stopped printer it waits without a word): such jobs are
  // read until they are no longer coming in.
  std::vector<uint32_t> Ids;
  for (const auto& [Id, T] : Tracks)
    if (T.Incoming && !T.Final) Ids.push_back(Id);
  if (Ids.size() > MaxIncomingChecks) Ids.erase(Ids.begin(), Ids.end() - MaxIncomingChecks);
  for (uint32_t Id : Ids) {
    if (Stopping()) return;
    TJobInfo Info;
    const TLookup Result = Source().GetJob(Id, Info);
    if (Result == TLookup::lkFailed) return;
    ReportFromInfo(Id, Result == TLookup::lkFound, Info, true);
  }
}

TPrintJobsWatcher::TJobTrack& TPrintJobsWatcher::Track(uint32_t JobId) {
  auto& T = Tracks[JobId];
  while (Tracks.size() > MaxTrackedJobs) Tracks.erase(Tracks.begin());
  return T;
}

bool TPrintJobsWatcher::FetchDetails(uint32_t JobId, TJobTrack& T, TJobInfo& Info) {
  if (Source().GetJob(JobId, Info) != TLookup::lkFound) return false;
  T.Fetched = true;
  if (!Info.Media.empty()) T.Paper = Info.Media;
  if (!Info.User.empty()) T.User = Info.User;
  if (Info.Priority) T.Priority = *Info.Priority;
  if (Info.TotalPages) T.TotalPages = *Info.TotalPages;
  T.HeldByNobody = Info.HoldUntil.empty() || Info.HoldUntil == "no-hold";
  return true;
}

uint32_t TPrintJobsWatcher::WordOf(int State, const std::vector<std::string>& Reasons,
                                   const std::string& Printer, bool Incoming) {
  if (Incoming) return JobStatusWord(4, {"job-incoming"}, {});
  auto Found = Printers.find(Printer);
  if (Found == Printers.end()) return JobStatusWord(State, Reasons, {});
  return JobStatusWord(State, Reasons, Found->second.Reasons, Found->second.State);
}

void TPrintJobsWatcher::Remember(TJobTrack& T, const TPrintJobStatus& S, int State,
                                 const std::vector<std::string>& Reasons) {
  T.Delivered = true;
  T.Incoming = State == 4 && T.HeldByNobody;
  if (S.DocumentName.HasValue()) T.Name = S.DocumentName.Value();
  if (S.PrinterName.HasValue()) T.Printer = S.PrinterName.Value();
  T.State = State;
  T.Reasons = Reasons;
  T.Word = S.State.HasValue() ? S.State.Value() : 0;
  if (S.CompletedPages.HasValue()) T.CompletedPages = S.CompletedPages.Value();
}

void TPrintJobsWatcher::PrinterChanged(const std::string& Printer) {
  for (auto& [Id, T] : Tracks) {
    if (Stopping()) return;
    if (T.Final || !T.Delivered || T.Printer != Printer) continue;
    if (T.State != 3 && T.State != 5 && T.State != 6) continue;
    const uint32_t Word = WordOf(T.State, T.Reasons, Printer, false);
    if (Word == T.Word) continue;
    TPrintJobStatus S;
    S.Id = Id;
    if (!T.Name.empty()) S.DocumentName = T.Name;
    S.PrinterName = Printer;
    if (T.CompletedPages) S.CompletedPages = *T.CompletedPages;
    S.Paper = T.Paper;
    S.UserName = T.User;
    S.Priority = T.Priority;
    S.TotalPages = T.TotalPages;
    S.State = Word;
    S.StateDescription = StatusNamesText(Word);
    T.Word = Word;
    Deliver(Id, S, jcSetJob);
  }
}

void TPrintJobsWatcher::HandleEvent(const TPrintEvent& E) {
  if (E.JobId == 0) {
    // A printer's condition: its jobs' statuses follow it.
    if (E.PrinterName.empty() || E.PrinterState == 0) return;
    auto& P = Printers[E.PrinterName];
    if (P.State == E.PrinterState && P.Reasons == E.PrinterReasons) return;
    P = {E.PrinterState, E.PrinterReasons};
    PrinterChanged(E.PrinterName);
    return;
  }
  // A job event tells a printer's condition until a printer event does
  // (the printer's own events keep it from then on).
  if (!E.PrinterName.empty() && E.PrinterState != 0 && Printers.count(E.PrinterName) == 0)
    Printers[E.PrinterName] = {E.PrinterState, E.PrinterReasons};
  const bool New = Tracks.find(E.JobId) == Tracks.end();
  TJobTrack& T = Track(E.JobId);
  // A job that left the queue has had its final status.
  if (T.Final) return;
  const bool Final = JobEnded(E.JobState);
  // Stopped or aborted by the print system: its reason is the job's own
  // message (a filter's "loadFilename failed: ..."), read with the job.
  const bool Failed = E.JobState == 6 || E.JobState == 8;
  std::string Message;
  // What the event does not carry (paper, user, priority, pages) is read
  // once from the job, and again at its end for the page counts.
  std::optional<uint32_t> DonePages = E.ImpressionsCompleted;
  // A job that completed with its count of printed pages in the event has
  // nothing more to read: it printed every page it had.
  const bool CompletedWithCount = Final && E.JobState == 9 && DonePages.has_value();
  if (!T.Fetched || (Final && !CompletedWithCount) || Failed) {
    TJobInfo Info;
    if (FetchDetails(E.JobId, T, Info)) {
      if (Final && !DonePages) DonePages = Info.ImpressionsCompleted;
      Message = Info.StateMessage;
      // CUPS's own "Filter failed" can stand for a moment before the
      // filter's words reach the job: it is read again, briefly.
      for (int Try = 0; Failed && Message == GenericFilterFailure && Try < 10; ++Try) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        TJobInfo Again;
        if (FetchDetails(E.JobId, T, Again)) Message = Again.StateMessage;
      }
    }
  }
  // A completed job printed every page it had.
  if (Final && E.JobState == 9 && !T.TotalPages.HasValue() && DonePages) T.TotalPages = *DonePages;

  const auto Now = std::chrono::system_clock::now();
  TPrintJobStatus S;
  S.Id = E.JobId;
  S.DocumentName = E.JobName;
  S.PrinterName = E.PrinterName;
  if (DonePages) S.CompletedPages = *DonePages;
  S.Paper = T.Paper;
  S.UserName = T.User;
  S.Priority = T.Priority;
  S.TotalPages = T.TotalPages;
  // A job created before its document (as every drawn document is) is held
  // until the document has come, with the reasons of a held job in its
  // first event: it is being spooled, not paused.
  const bool Incoming = E.JobState == 4 && T.HeldByNobody;
  const uint32_t Word =
      Incoming ? JobStatusWord(4, {"job-incoming"}, {})
               : JobStatusWord(E.JobState, E.JobReasons, E.PrinterReasons, E.PrinterState);
  S.State = Word;
  // The final status says how the job ended.
  S.StateDescription = Final ? EndText(E.JobState) : Description(Word, "");
  if (Failed)
    S.SystemFailure = JobFailureText(E.JobState, Message.empty() ? E.Text : Message, E.JobReasons);
  uint32_t Flags = jcSetJob;
  if (E.Event == "job-created" && New) {
    S.DateCreation = Now;
    Flags = jcAddJob;
  }
  if (E.JobState == JobProcessing && !T.SawProcessing) {
    T.SawProcessing = true;
    S.DateProcessing = Now;
  }
  if (Final) {
    T.Final = true;
    S.DateCompleted = Now;
    Flags = jcDeleteJob;
  }
  Remember(T, S, E.JobState, E.JobReasons);
  Deliver(E.JobId, S, Flags);
}

void TPrintJobsWatcher::ReportFromInfo(uint32_t JobId, bool Found, const TJobInfo& Info,
                                       bool OnlyIfChanged) {
  TJobTrack& T = Track(JobId);
  if (T.Final) return;
  TPrintJobStatus S;
  S.Id = JobId;
  const auto Now = std::chrono::system_clock::now();
  if (!Found) {
    // CUPS no longer knows the job: it has left the queue long ago.
    S.State = psPendingDeletion;
    S.StateDescription = StatusNamesText(psPendingDeletion);
    S.DateCompleted = Now;
    T.Final = true;
    Deliver(JobId, S, jcDeleteJob);
    return;
  }
  const bool Final = JobEnded(Info.State);
  const bool HeldByNobody = Info.HoldUntil.empty() || Info.HoldUntil == "no-hold";
  const uint32_t Word =
      WordOf(Info.State, Info.Reasons, Info.PrinterName, Info.State == 4 && HeldByNobody);
  if (OnlyIfChanged && !Final) {
    std::lock_guard Guard(CacheLock);
    auto Found = Cache.find(JobId);
    if (Found != Cache.end() && !Found->second.empty()) {
      const auto& Last = Found->second.back().Status;
      const bool SamePages =
          Last.CompletedPages.HasValue() == Info.ImpressionsCompleted.has_value() &&
          (!Info.ImpressionsCompleted || Last.CompletedPages.Value() == *Info.ImpressionsCompleted);
      if (Last.State.HasValue() && Last.State.Value() == Word && SamePages) return;
    }
  }
  T.HeldByNobody = HeldByNobody;
  if (!Info.Media.empty()) T.Paper = Info.Media;
  if (!Info.User.empty()) T.User = Info.User;
  if (Info.Priority) T.Priority = *Info.Priority;
  if (Info.TotalPages) T.TotalPages = *Info.TotalPages;
  if (Final && Info.State == 9 && !T.TotalPages.HasValue() && Info.ImpressionsCompleted)
    T.TotalPages = *Info.ImpressionsCompleted;
  T.Fetched = true;
  S.DocumentName = Info.Name;
  S.PrinterName = Info.PrinterName;
  if (Info.ImpressionsCompleted) S.CompletedPages = *Info.ImpressionsCompleted;
  S.Paper = T.Paper;
  S.UserName = T.User;
  S.Priority = T.Priority;
  S.TotalPages = T.TotalPages;
  S.State = Word;
  S.StateDescription = Final ? EndText(Info.State) : Description(Word, "");
  S.SystemFailure = JobFailureText(Info.State, Info.StateMessage, Info.Reasons);
  if (Info.State == JobProcessing && !T.SawProcessing) {
    T.SawProcessing = true;
    S.DateProcessing = Now;
  }
  uint32_t Flags = jcSetJob;
  if (Final) {
    T.Final = true;
    S.DateCompleted = Now;
    Flags = jcDeleteJob;
  }
  Remember(T, S, Info.State, Info.Reasons);
  Deliver(JobId, S, Flags);
}

void TPrintJobsWatcher::Resync() {
  // Every job someone waits for, and every cached job without its final status.
  std::set<uint32_t> Ids;
  {
    std::lock_guard Guard(CallbackLock);
    for (const auto& [Id, List] : Callbacks) Ids.insert(Id);
    std::lock_guard CacheGuard(CacheLock);
    for (const auto& [Id, Items] : Cache)
      if (!Items.empty() && (Items.back().ChangeFlags & jcDeleteJob) == 0) Ids.insert(Id);
  }
  for (uint32_t Id : Ids) {
    if (Stopping()) return;
    TJobInfo Info;
    const TLookup Result = Source().GetJob(Id, Info);
    if (Result == TLookup::lkFailed) return;  // the connection is gone: later
    ReportFromInfo(Id, Result == TLookup::lkFound, Info, true);
  }
}

void TPrintJobsWatcher::ForgetReusedJobs() {
  // A server that died may come back without its job history and give the
  // same identifiers again: cached jobs it no longer knows, or knows under
  // another name, are not the jobs of those identifiers any more.
  std::map<uint32_t, std::string> Known;
  if (!Source().GetJobNames(Known)) return;
  std::lock_guard Guard(CallbackLock);
  std::lock_guard CacheGuard(CacheLock);
  for (auto Id = CacheOrder.begin(); Id != CacheOrder.end();) {
    const auto& Items = Cache[*Id];
    const auto Server = Known.find(*Id);
    const bool Same = Server != Known.end() && !Items.empty() &&
                      Items.front().Status.DocumentName.HasValue() &&
                      Items.front().Status.DocumentName.Value() == Server->second;
    if (Same) {
      ++Id;
      continue;
    }
    Cache.erase(*Id);
    Tracks.erase(*Id);
    Id = CacheOrder.erase(Id);
  }
}

void TPrintJobsWatcher::CheckRegistered(const std::set<uint32_t>& Ids) {
  for (uint32_t Id : Ids) {
    if (Stopping()) return;
    {
      std::lock_guard Guard(CacheLock);
      if (Cache.count(Id) != 0) continue;  // its events came
    }
    TJobInfo Info;
    const TLookup Result = Source().GetJob(Id, Info);
    if (Result == TLookup::lkFailed) {
      std::lock_guard Guard(CallbackLock);
      ToCheck.insert(Id);
      continue;
    }
    ReportFromInfo(Id, Result == TLookup::lkFound, Info, false);
  }
}

void TPrintJobsWatcher::Deliver(uint32_t JobId, const TPrintJobStatus& Status, uint32_t Flags) {
  const bool Final = (Flags & jcDeleteJob) != 0;
  std::vector<std::shared_ptr<TEntry>> Targets;
  {
    std::lock_guard Guard(CallbackLock);
    // Cached and the callbacks taken in one step, so that a registration
    // sees each status either in its replay or as a call.
    {
      std::lock_guard CacheGuard(CacheLock);
      auto Found = Cache.find(JobId);
      if (Found == Cache.end()) {
        if (Cache.size() >= MaxCachedJobs) {
          Cache.erase(CacheOrder.front());
          CacheOrder.pop_front();
        }
        Found = Cache.emplace(JobId, std::vector<TPrintJobStatusCacheItem>{}).first;
        CacheOrder.push_back(JobId);
      }
      Found->second.push_back({Status, Flags});
    }
    if (auto Registered = Callbacks.find(JobId); Registered != Callbacks.end())
      Targets = Registered->second;
    if (Final) RemoveJobLocked(JobId);
    Delivering.insert(Delivering.end(), Targets.begin(), Targets.end());
  }
  // Called without the locks: a slow page holds up no registration.
  for (const auto& Entry : Targets) {
    try {
      Entry->Call(JobId, Status, Final);
    } catch (const std::exception& Ex) {
      Log.Error(std::string("Print job watcher: a status callback failed: ") + Ex.what());
    }
  }
  std::lock_guard Guard(CallbackLock);
  for (const auto& Entry : Targets)
    if (auto It = std::find(Delivering.begin(), Delivering.end(), Entry); It != Delivering.end())
      Delivering.erase(It);
}

void TPrintJobsWatcher::RegisterJob(uint32_t JobId, TPrintJobStatusEvent Event) {
  auto Entry = std::make_shared<TEntry>(Event.Owner, std::move(Event.Call));
  // Held from before it is visible to the watcher thread until the replay is
  // over: a status that arrives meanwhile is called after the replay.
  TEntry::TGuard Replay(*Entry);
  std::vector<TPrintJobStatusCacheItem> Items;
  {
    std::lock_guard Guard(CallbackLock);
    {
      std::lock_guard CacheGuard(CacheLock);
      if (auto Found = Cache.find(JobId); Found != Cache.end()) Items = Found->second;
    }
    // A job that has already ended gets nothing more.
    const bool Ended = !Items.empty() && (Items.back().ChangeFlags & jcDeleteJob) != 0;
    if (!Ended) {
      Callbacks[JobId].push_back(Entry);
      if (Items.empty()) ToCheck.insert(JobId);
    }
  }
  // Its statuses come at full pace from now on.
  Wake();
  for (size_t I = 0; I < Items.size(); ++I) {
    const bool Final = I + 1 == Items.size() && (Items[I].ChangeFlags & jcDeleteJob) != 0;
    Replay.Call(JobId, Items[I].Status, Final);
  }
}

uint32_t TPrintJobsWatcher::FindJobIdByDocumentName(const std::string& Text) {
  std::lock_guard Guard(CacheLock);
  for (auto Job = CacheOrder.rbegin(); Job != CacheOrder.rend(); ++Job) {
    for (const auto& Item : Cache[*Job]) {
      if (!Item.Status.DocumentName.HasValue()) continue;
      if (Item.Status.DocumentName.Value().find(Text) != std::string::npos) return *Job;
      break;
    }
  }
  return 0;
}

void TPrintJobsWatcher::RemoveJob(uint32_t JobId) {
  std::vector<std::shared_ptr<TEntry>> Gone;
  {
    std::lock_guard Guard(CallbackLock);
    if (auto Found = Callbacks.find(JobId); Found != Callbacks.end()) Gone = Found->second;
    RemoveJobLocked(JobId);
  }
  for (const auto& Entry : Gone) Entry->Withdraw();
}

void TPrintJobsWatcher::RemoveJobLocked(uint32_t JobId) {
  Callbacks.erase(JobId);
  ToCheck.erase(JobId);
}

void TPrintJobsWatcher::RemoveCallbacks(const void* Owner) {
  std::vector<std::shared_ptr<TEntry>> Gone;
  {
    std::lock_guard Guard(CallbackLock);
    for (auto It = Callbacks.begin(); It != Callbacks.end();) {
      std::erase_if(It->second, [&](const std::shared_ptr<TEntry>& E) {
        if (E->Owner != Owner) return false;
        Gone.push_back(E);
        return true;
      });
      if (It->second.empty()) {
        ToCheck.erase(It->first);
        It = Callbacks.erase(It);
      } else {
        ++It;
      }
    }
    // A final status may have taken Owner's entries out of Callbacks already.
    for (const auto& E : Delivering)
      if (E->Owner == Owner) Gone.push_back(E);
  }
  // Outside the lock: waits for a call of Owner in progress on the watcher thread.
  for (const auto& Entry : Gone) Entry->Withdraw();
}

}  // namespace zelvio
