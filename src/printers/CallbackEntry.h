#pragma once
// One registered callback of a watcher, called without the watcher's locks.
// Calls of one entry are serialised; withdrawing an entry waits for a call
// of it in progress on another thread, so that once Withdraw returns the
// callback neither runs nor will run. Withdrawing from inside the entry's own
// call (on the calling thread) does not wait: the call in progress is the
// last one.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zelvio {

template <typename... Args>
class TCallbackEntry {
 public:
  TCallbackEntry(const void* CallbackOwner, std::function<void(Args...)> Callback)
      : Owner(CallbackOwner), Function(std::move(Callback)) {}
  TCallbackEntry(const TCallbackEntry&) = delete;
  TCallbackEntry& operator=(const TCallbackEntry&) = delete;

  const void* const Owner;
  // The owning watcher's bookkeeping, under its lock: the entry is no
  // longer subscribed (its lists drop it lazily).
  bool Removed = false;

  // Holds the entry for a series of calls (a replay); calls through the
  // guard keep their order before any later Call.
  class TGuard {
   public:
    explicit TGuard(TCallbackEntry& E) : Entry(E), Lock(E.CallLock) {
      Entry.Caller.store(std::this_thread::get_id());
    }
    ~TGuard() { Entry.Caller.store(std::thread::id()); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;
    void Call(Args... A) {
      if (!Entry.Withdrawn.load()) Entry.Function(A...);
    }

   private:
    TCallbackEntry& Entry;
    std::lock_guard<std::mutex> Lock;
  };

  // Calls the callback unless it was withdrawn; waits for a call of this
  // entry in progress on another thread.
  void Call(Args... A) {
    TGuard Guard(*this);
    Guard.Call(A...);
  }

  void Withdraw() {
    if (Caller.load() == std::this_thread::get_id()) {
      Withdrawn.store(true);
      return;
    }
    std::lock_guard Guard(CallLock);
    Withdrawn.store(true);
  }

 private:
  std::function<void(Args...)> Function;
  std::mutex CallLock;
  std::atomic<std::thread::id> Caller{};
  std::atomic<bool> Withdrawn{false};
};

}  // namespace zelvio
