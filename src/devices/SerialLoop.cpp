#include "devices/SerialLoop.h"

#include <cerrno>
#include <deque>
#include <vector>

namespace zelvio {

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds RetryEvery{100};
// A port that failed to read, or took nothing although it looked ready, is
// looked at again after this pause rather than at once.
constexpr std::chrono::milliseconds ReadPause{100};
constexpr std::chrono::milliseconds WritePause{10};

}  // namespace

struct TSerialLoop::TChannel {
  TSerialPort* Port = nullptr;
  std::string Path;
  TSerialSettings Settings;
  TEvents Events;
  TClock::time_point Deadline;

  // Under Lock.
  enum { csOpening, csOpen, csEnded } State = csOpening;
  TClock::time_point NextTry;
  bool Busy = false;     // the loop works on the port outside the lock
  bool Removed = false;  // Remove waits for Busy to clear
  bool ReadPaused = false;
  TClock::time_point ReadAgain, WriteAgain;
  std::deque<std::string> Out;
  size_t OutBytes = 0;  // Out and what is left of Current
  // The piece being written: the loop thread's while Busy.
  std::string Current;
  size_t Offset = 0;
};

TSerialLoop::TSerialLoop(std::unique_ptr<TPortPoller> P)
    : Poller(P ? std::move(P) : CreatePortPoller()), Buffer(SerialRxLimit, '\0') {
  Thread = std::thread([this] { Run(); });
}

TSerialLoop::~TSerialLoop() {
  {
    std::lock_guard Guard(Lock);
    Stop = true;
  }
  Poller->Wake();
  Thread.join();
}

TSerialLoop::TId TSerialLoop::Add(TSerialPort& Port, std::string Path, TSerialSettings Settings,
                                  std::chrono::milliseconds OpenTimeout, TEvents Events) {
  auto C = std::make_shared<TChannel>();
  C->Port = &Port;
  C->Path = std::move(Path);
  C->Settings = Settings;
  C->Events = std::move(Events);
  C->NextTry = TClock::now();
  C->Deadline = C->NextTry + OpenTimeout;
  TId Id;
  {
    std::lock_guard Guard(Lock);
    Id = NextId++;
    Table.emplace(Id, std::move(C));
  }
  Poller->Wake();
  return Id;
}

void TSerialLoop::Remove(TId Id) {
  std::unique_lock Guard(Lock);
  auto It = Table.find(Id);
  if (It == Table.end()) return;
  std::shared_ptr<TChannel> C = It->second;
  C->Removed = true;
  // From one of the channel's own events (a handler released there when no
  // main loop runs): the loop holds the channel until the event returns and
  // touches the port no more.
  if (std::this_thread::get_id() != Thread.get_id()) Idle.wait(Guard, [&] { return !C->Busy; });
  Table.erase(Id);
  // The loop may be waiting on the port's handle: it drops it at its next
  // turn, which a wake-up brings at once.
  Guard.unlock();
  Poller->Wake();
}

bool TSerialLoop::Write(TId Id, std::string Bytes, size_t Limit, size_t* Waiting) {
  {
    std::lock_guard Guard(Lock);
    auto It = Table.find(Id);
    if (It == Table.end()) return true;
    TChannel& C = *It->second;
    if (Waiting != nullptr) *Waiting = C.OutBytes;
    if (C.OutBytes > 0 && C.OutBytes + Bytes.size() > Limit) return false;
    C.OutBytes += Bytes.size();
    C.Out.push_back(std::move(Bytes));
  }
  Poller->Wake();
  return true;
}

void TSerialLoop::ResumeReading(TId Id) {
  {
    std::lock_guard Guard(Lock);
    auto It = Table.find(Id);
    if (It == Table.end()) return;
    It->second->ReadPaused = false;
  }
  Poller->Wake();
}

size_t TSerialLoop::Channels() const {
  std::lock_guard Guard(Lock);
  return Table.size();
}

void TSerialLoop::Release(TChannel& C) {
  C.Busy = false;
  Idle.notify_all();
}

void TSerialLoop::TryOpen(std::unique_lock<std::mutex>& Guard, TChannel& C) {
  C.Busy = true;
  Guard.unlock();
  bool Opened = false, Refused = false;
  std::string Reason;
  int Code = 0;
  try {
    C.Port->Open(C.Path, C.Settings);
    Opened = true;
  } catch (const ESerialPort& E) {
    Refused = !E.OpenFailed;
    Reason = E.what();
    Code = E.Code;
  } catch (const std::exception& E) {
    Refused = true;
    Reason = E.what();
  }
  const auto Now = TClock::now();
  const bool GiveUp = !Opened && (Refused || Now >= C.Deadline);
  // The events run outside the lock; Busy keeps Remove waiting meanwhile.
  if (Opened) {
    Guard.lock();
    C.State = TChannel::csOpen;
    Guard.unlock();
    if (C.Events.OnOpened) C.Events.OnOpened();
  } else if (GiveUp) {
    Guard.lock();
    C.State = TChannel::csEnded;
    Guard.unlock();
    if (C.Events.OnOpenFailed) C.Events.OnOpenFailed(Refused, Reason, Code);
  }
  Guard.lock();
  if (!Opened && !GiveUp) C.NextTry = Now + RetryEvery;
  Release(C);
}

void TSerialLoop::ReadFrom(std::unique_lock<std::mutex>& Guard, TChannel& C, bool Failed) {
  C.Busy = true;
  Guard.unlock();
  size_t N = 0;
  bool Error = false;
  try {
    N = C.Port->ReadSome(Buffer.data(), Buffer.size());
  } catch (const ESerialPort&) {
    // The device went away or failed: nothing is reported; read again
    // after a pause (an adapter may come back).
    Error = true;
  }
  Guard.lock();
  if (N == 0) {
    if (Error || Failed) C.ReadAgain = TClock::now() + ReadPause;
    Release(C);
    return;
  }
  C.ReadPaused = true;
  Guard.unlock();
  if (C.Events.OnData) C.Events.OnData(std::string(Buffer.data(), N));
  Guard.lock();
  Release(C);
}

void TSerialLoop::WriteTo(std::unique_lock<std::mutex>& Guard, TChannel& C, bool Failed) {
  if (C.Current.size() == C.Offset) {
    if (C.Out.empty()) return;
    C.Current = std::move(C.Out.front());
    C.Out.pop_front();
    C.Offset = 0;
  }
  C.Busy = true;
  Guard.unlock();
  size_t N = 0;
  std::string Error;
  try {
    N = C.Port->WriteSome(C.Current.data() + C.Offset, C.Current.size() - C.Offset);
  } catch (const ESerialPort& E) {
    Error = E.what();
  }
  Guard.lock();
  if (!Error.empty()) {
    C.Out.clear();
    C.Current.clear();
    C.Offset = 0;
    C.OutBytes = 0;
    Guard.unlock();
    if (C.Events.OnWriteFailed) C.Events.OnWriteFailed(Error);
    Guard.lock();
  } else {
    C.Offset += N;
    C.OutBytes -= N;
    if (C.Offset == C.Current.size()) {
      C.Current.clear();
      C.Offset = 0;
    }
    if (N == 0 || Failed) C.WriteAgain = TClock::now() + WritePause;
  }
  Release(C);
}

void TSerialLoop::Run() {
  std::vector<TPortPoller::TWatch> Watches;
  std::vector<std::shared_ptr<TChannel>> Watched, Due;
  std::unique_lock Guard(Lock);
  while (!Stop) {
    const auto Now = TClock::now();
    auto Next = Now + std::chrono::seconds(1);
    Watches.clear();
    Watched.clear();
    Due.clear();
    for (auto& [Id, C] : Table) {
      if (C->State == TChannel::csOpening) {
        if (C->NextTry <= Now)
          Due.push_back(C);
        else
          Next = std::min(Next, C->NextTry);
        continue;
      }
      if (C->State != TChannel::csOpen) continue;
      bool Read = !C->ReadPaused;
      if (Read && C->ReadAgain > Now) {
        Read = false;
        Next = std::min(Next, C->ReadAgain);
      }
      bool Write = C->OutBytes > 0;
      if (Write && C->WriteAgain > Now) {
        Write = false;
        Next = std::min(Next, C->WriteAgain);
      }
      const int Handle = C->Port->Handle();
      if (Handle < 0) {
        // Nothing to wait on: such a port takes everything at once.
        if (Write) Due.push_back(C);
      } else if (Read || Write) {
        Watches.push_back({Handle, Read, Write});
        Watched.push_back(C);
      }
    }
    if (!Due.empty()) {
      for (auto& C : Due) {
        if (C->Removed || Stop) continue;
        if (C->State == TChannel::csOpening)
          TryOpen(Guard, *C);
        else
          WriteTo(Guard, *C, false);
      }
      continue;
    }
    const auto Wait = std::chrono::duration_cast<std::chrono::milliseconds>(Next - Now) +
                      std::chrono::milliseconds(1);
    Guard.unlock();
    Poller->Wait(Watches, Wait);
    Guard.lock();
    for (size_t I = 0; I < Watches.size(); ++I) {
      TChannel& C = *Watched[I];
      const TPortPoller::TWatch& W = Watches[I];
      if (C.Removed || Stop) continue;
      if (W.Read && (W.CanRead || W.Failed)) ReadFrom(Guard, C, W.Failed && !W.CanRead);
      if (C.Removed || Stop) continue;
      if (W.Write && (W.CanWrite || W.Failed)) WriteTo(Guard, C, W.Failed && !W.CanWrite);
    }
  }
}

}  // namespace zelvio
