#include "printers/PrinterLists.h"

#include <stdexcept>

#include "core/KorUtils.h"
#include "printers/KorPrinters.h"
#include "printers/PrinterInfo.h"

namespace zelvio {

namespace {

const char* const BasicErrorPrefix = "Error trying to get the printers info. Data:\r\n\r\n";

// How long one worker reading capabilities may wait for a silent server in
// all (a load reads many queues one after another).
constexpr std::chrono::milliseconds LoadSilenceBudget{10000};
// A load of at least this many queues is shared out among the workers.
constexpr size_t SharedLoadSize = 8;

std::string NameOf(const TExtendedInfoPrinter& Record) {
  return Record.Caption.HasValue() ? Record.Caption.Value() : std::string();
}

// The record with the default printer as it is now.
TExtendedInfoPrinter WithDefault(const TExtendedInfoPrinter& Record, bool IsDefault) {
  TExtendedInfoPrinter R = Record;
  R.Default = IsDefault;
  if (R.Attributes.HasValue())
    R.Attributes = IsDefault ? (R.Attributes.Value() | 0x4u) : (R.Attributes.Value() & ~0x4u);
  return R;
}

}  // namespace

struct TPrinterLists::TLoad {
  std::vector<std::string> Names;
  std::vector<uint64_t> Versions;
  std::vector<std::optional<std::string>> Errors;
  std::atomic<size_t> Next{0};
  size_t Active = 0;      // workers taking queues (guarded by Lock)
  bool Finished = false;  // every queue taken and done (guarded by Lock)
};

bool TPrinterLists::TNameLess::operator()(const std::string& A, const std::string& B) const {
  // As CUPS compares names: byte by byte, ASCII letters lowered, bytes signed.
  const size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    auto Lower = [](char C) {
      return static_cast<signed char>((C >= 'A' && C <= 'Z') ? C - 'A' + 'a' : C);
    };
    const signed char X = Lower(A[I]), Y = Lower(B[I]);
    if (X != Y) return X < Y;
  }
  return A.size() < B.size();
}

TPrinterLists::TPrinterLists(TPrinterInfoSource& InfoSource, unsigned Workers)
    : Source(InfoSource), WorkerCount(std::max(1u, Workers)) {
  for (unsigned I = 0; I < WorkerCount; ++I) Threads.emplace_back([this] { Run(); });
}

TPrinterLists::~TPrinterLists() { Stop(); }

void TPrinterLists::Follow(TPrintersWatcher* PrintersWatcher) { Watcher = PrintersWatcher; }

void TPrinterLists::Stop() {
  std::deque<TItem> Dropped;
  {
    std::lock_guard Guard(Lock);
    Stopping = true;
    Dropped.swap(Items);
  }
  Changed.notify_all();
  for (auto& T : Threads)
    if (T.joinable()) T.join();
  Threads.clear();
}

bool TPrinterLists::Following() {
  std::lock_guard Guard(Lock);
  return Known;
}

uint64_t TPrinterLists::Request(TListKind Kind, TRequestLimits Limits, TDone Done) {
  TItem Item;
  {
    std::lock_guard Guard(Lock);
    Item.Ticket = ++LastTicket;
  }
  Item.Work = [this, Kind, Limits, Done = std::move(Done)] { Done(Answer(Kind, Limits)); };
  const uint64_t Ticket = Item.Ticket;
  Queue(std::move(Item), false);
  return Ticket;
}

void TPrinterLists::Queue(TItem Item, bool First) {
  {
    std::lock_guard Guard(Lock);
    if (Stopping) return;
    if (First)
      Items.push_front(std::move(Item));
    else
      Items.push_back(std::move(Item));
  }
  Changed.notify_all();
}

void TPrinterLists::Withdraw(uint64_t Ticket) {
  std::function<void()> Dropped;
  std::unique_lock Guard(Lock);
  for (auto It = Items.begin(); It != Items.end(); ++It) {
    if (It->Ticket != Ticket) continue;
    Dropped = std::move(It->Work);
    Items.erase(It);
    Guard.unlock();
    return;  // Dropped goes without the lock
  }
  Changed.wait(Guard, [&] { return Running.count(Ticket) == 0; });
}

void TPrinterLists::Run() {
  std::unique_lock Guard(Lock);
  for (;;) {
    Changed.wait(Guard, [this] { return Stopping || !Items.empty(); });
    if (Stopping) return;
    TItem Item = std::move(Items.front());
    Items.pop_front();
    Running.insert(Item.Ticket);
    Guard.unlock();
    try {
      Item.Work();
    } catch (...) {
      // Requests answer their own failures; the pool's own work stores them.
    }
    Item.Work = nullptr;
    Guard.lock();
    Running.erase(Item.Ticket);
    Changed.notify_all();
  }
}

TListAnswer TPrinterLists::AnswerNow(TListKind Kind, const TRequestLimits& Limits) {
  return Answer(Kind, Limits);
}

TListAnswer TPrinterLists::Answer(TListKind Kind, const TRequestLimits& Limits) {
  if (Stopping) return {nullptr, std::string("The service is stopping.")};
  if (Watcher != nullptr) {
    switch (Watcher->Sync(Limits.Timeout)) {
      case TSyncResult::srSynced:
        if (Following()) return FromMemory(Kind, Limits);
        break;
      case TSyncResult::srTimedOut: {
        TListAnswer A;
        A.Error = std::string(Kind == TListKind::lkBasic ? BasicErrorPrefix : "") +
                  PrintSystemTimeoutText;
        return A;
      }
      case TSyncResult::srUnavailable:
        break;
    }
  }
  return FromServer(Kind, Limits);
}

TListAnswer TPrinterLists::FromServer(TListKind Kind, const TRequestLimits& Limits) {
  TListAnswer A;
  try {
    if (Kind == TListKind::lkNames) {
      auto Printer = Source.NewPrinter(Limits);
      A.Result = GetPrinterNames(*Printer);
    } else if (Kind == TListKind::lkComplete) {
      A.Result = GetPrintersCompleteInfo(Source, Limits);
    } else {
      auto Printer = Source.NewPrinter(Limits);
      A.Result = GetPrintersBasicInfo(*Printer, Source, Limits);
    }
  } catch (const std::exception& E) {
    A.Error = E.what();
  }
  return A;
}

TListAnswer TPrinterLists::FromMemory(TListKind Kind, const TRequestLimits& Limits) {
  TListAnswer A;
  try {
    // The default can change without an event (the user's lpoptions).
    const std::string Default = AsciiLower(Source.DefaultPrinterName(Limits));
    if (Kind == TListKind::lkBasic) LoadCapabilities();
    std::vector<TEntry> Snapshot;
    {
      std::lock_guard Guard(Lock);
      Snapshot.reserve(Entries.size());
      for (const auto& [Name, Entry] : Entries) Snapshot.push_back(Entry);
    }
    A.Result = nlohmann::ordered_json::array();
    auto IsDefault = [&](const TEntry& E) {
      return !Default.empty() && AsciiLower(NameOf(E.Queue->Record)) == Default;
    };
    switch (Kind) {
      case TListKind::lkNames:
        // The default printer first, the others in CUPS's order.
        for (const auto& E : Snapshot)
          if (IsDefault(E)) A.Result.push_back(NameOf(E.Queue->Record));
        for (const auto& E : Snapshot)
          if (!IsDefault(E)) A.Result.push_back(NameOf(E.Queue->Record));
        break;
      case TListKind::lkComplete:
        for (const auto& E : Snapshot)
          A.Result.push_back(PrinterInfoToJSON(WithDefault(E.Queue->Record, IsDefault(E))));
        break;
      case TListKind::lkBasic:
        for (const auto& E : Snapshot) {
          // A queue added while the capabilities were read comes next time.
          if (!E.Capabilities) continue;
          A.Result.push_back(BasicPrinterToJSON(WithDefault(E.Queue->Record, IsDefault(E)),
                                                *E.Capabilities, false));
        }
        break;
    }
  } catch (const std::exception& E) {
    A.Result = nullptr;
    A.Error = std::string(Kind == TListKind::lkBasic ? BasicErrorPrefix : "") + E.what();
  }
  return A;
}

void TPrinterLists::LoadCapabilities() {
  // A few rounds: queues added or reconfigured meanwhile are read next.
  for (int Round = 0; Round < 3; ++Round) {
    std::shared_ptr<TLoad> Current;
    bool Helpers = false;
    std::vector<std::string> Names;
    std::vector<uint64_t> Versions;
    {
      std::unique_lock Guard(Lock);
      // Another worker's request for every queue at once comes first.
      Changed.wait(Guard, [&] { return !Gathering || Stopping.load(); });
      if (Stopping) throw std::runtime_error("The service is stopping.");
      if (Load && !Load->Finished) {
        Current = Load;
      } else {
        for (const auto& [Name, Entry] : Entries) {
          if (Entry.Capabilities) continue;
          Names.push_back(Name);
          Versions.push_back(Entry.Version);
        }
        if (Names.empty()) return;
        Gathering = true;
      }
    }
    if (!Current) {
      // What one request tells of all of them (the queues without papers or
      // trays); only the others are selected one by one.
      std::map<std::string, TPrinterCapabilities> AtOnce;
      try {
        AtOnce = Source.CapabilitiesAtOnce(Names, {LoadSilenceBudget, &Stopping});
      } catch (const std::exception&) {
        // Each queue is then read on its own, and reports its own failure.
      }
      {
        std::lock_guard Guard(Lock);
        Gathering = false;
        auto New = std::make_shared<TLoad>();
        for (size_t I = 0; I < Names.size(); ++I) {
          auto Told = AtOnce.find(Names[I]);
          if (Told == AtOnce.end()) {
            New->Names.push_back(Names[I]);
            New->Versions.push_back(Versions[I]);
            continue;
          }
          auto Found = Entries.find(Names[I]);
          if (Found != Entries.end() && Found->second.Version == Versions[I])
            Found->second.Capabilities =
                std::make_shared<const TPrinterCapabilities>(std::move(Told->second));
        }
        New->Errors.resize(New->Names.size());
        if (!New->Names.empty()) {
          Load = Current = New;
          Helpers = New->Names.size() >= SharedLoadSize;
        }
      }
      Changed.notify_all();
      // All told: a next round reads the queues added meanwhile.
      if (!Current) continue;
    }
    // The other workers help while they have nothing else to do.
    if (Helpers)
      for (unsigned I = 1; I < WorkerCount; ++I)
        Queue({0, [this, Current] { Take(Current); }}, true);
    Take(Current);
    std::unique_lock Guard(Lock);
    Changed.wait(Guard, [&] { return Current->Finished || Stopping.load(); });
    if (Stopping) throw std::runtime_error("The service is stopping.");
    // The first failure of a queue that is still listed and still unread.
    for (size_t I = 0; I < Current->Names.size(); ++I) {
      if (!Current->Errors[I]) continue;
      auto Found = Entries.find(Current->Names[I]);
      if (Found != Entries.end() && !Found->second.Capabilities &&
          Found->second.Version == Current->Versions[I])
        throw std::runtime_error(*Current->Errors[I]);
    }
  }
}

void TPrinterLists::Take(const std::shared_ptr<TLoad>& L) {
  {
    std::lock_guard Guard(Lock);
    if (L->Finished) return;
    ++L->Active;
  }
  const size_t Count = L->Names.size();
  // A printer object of this worker's own, on its own connection, that
  // finds each queue as it is selected (listing a thousand queues first
  // would cost more than reading them).
  std::unique_ptr<TPrinter> Printer;
  std::optional<std::string> Failure;
  try {
    Printer = Source.NewQueuePrinter({LoadSilenceBudget, &Stopping});
  } catch (const std::exception& E) {
    Failure = E.what();
  }
  for (size_t K = L->Next++; K < Count; K = L->Next++) {
    if (Stopping) break;
    const std::string& Name = L->Names[K];
    try {
      if (Failure) throw std::runtime_error(*Failure);
      // A queue deleted meanwhile fails here; its failure is not reported,
      // as it is no longer listed.
      auto Caps = std::make_shared<const TPrinterCapabilities>(ReadCapabilities(*Printer, Name));
      std::lock_guard Guard(Lock);
      auto Found = Entries.find(Name);
      if (Found != Entries.end() && Found->second.Version == L->Versions[K])
        Found->second.Capabilities = std::move(Caps);
    } catch (const std::exception& E) {
      std::lock_guard Guard(Lock);
      L->Errors[K] = E.what();
    }
  }
  {
    std::lock_guard Guard(Lock);
    --L->Active;
    if (L->Active == 0 && L->Next >= Count) {
      L->Finished = true;
      if (Load == L) Load.reset();
    }
  }
  Changed.notify_all();
}

void TPrinterLists::QueuesListed(const std::vector<TQueueInfo>& Queues) {
  bool Unread = false;
  {
    std::lock_guard Guard(Lock);
    Replace(Queues);
    for (const auto& [Name, Entry] : Entries) Unread = Unread || !Entry.Capabilities;
  }
  // What the basic list needs is read at once, in the background: the
  // first page to ask finds it read, or being read.
  if (Unread) Queue({0, [this] { LoadCapabilities(); }}, false);
}

void TPrinterLists::Replace(const std::vector<TQueueInfo>& Queues) {
  std::map<std::string, TEntry, TNameLess> Now;
  for (const auto& Q : Queues) {
    const std::string Name = NameOf(Q.Record);
    if (Name.empty()) continue;
    TEntry E;
    E.Queue = std::make_shared<const TQueueInfo>(Q);
    // What a queue can do stays known while its configuration is the same.
    auto Old = Entries.find(Name);
    if (Old != Entries.end() && Q.ConfigChanged != 0 &&
        Old->second.Queue->ConfigChanged == Q.ConfigChanged) {
      E.Capabilities = Old->second.Capabilities;
      E.Version = Old->second.Version;
    } else {
      E.Version = NextVersion++;
    }
    Now.emplace(Name, std::move(E));
  }
  Entries = std::move(Now);
  Known = true;
}

void TPrinterLists::QueueChanged(const TQueueInfo& Queue, bool Reconfigured) {
  const std::string Name = NameOf(Queue.Record);
  if (Name.empty()) return;
  std::lock_guard Guard(Lock);
  TEntry& E = Entries[Name];
  const bool Same = !Reconfigured && E.Queue && Queue.ConfigChanged != 0 &&
                    E.Queue->ConfigChanged == Queue.ConfigChanged;
  E.Queue = std::make_shared<const TQueueInfo>(Queue);
  if (!Same) {
    E.Capabilities.reset();
    E.Version = NextVersion++;
  }
}

void TPrinterLists::QueueDeleted(const std::string& Name) {
  std::lock_guard Guard(Lock);
  Entries.erase(Name);
}

void TPrinterLists::QueuesUnknown() {
  std::lock_guard Guard(Lock);
  Known = false;
}

}  // namespace zelvio
