/*
 * Runs queued work on a limited set of threads, keeping the order within each key. Queue files an
 * item under its key and lists the key in ReadyOrder; Run takes the oldest ready key, runs one
 * item with the lock released, then lists the key again if more wait. A key is listed at most once
 * and not while its item runs, which is what keeps its items from overlapping.
 */
#include "core/WorkQueue.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace zelvio {

namespace {
thread_local const std::atomic<bool>* CurrentStopFlag = nullptr;
}  // namespace

TWorkQueue::TWorkQueue(std::string QueueName, size_t MaxThreads)
    : Name(std::move(QueueName)), Limit(std::max<size_t>(1, MaxThreads)) {}

TWorkQueue::~TWorkQueue() { Stop(); }

bool TWorkQueue::Queue(const std::string& Key, TWork Work, TCancelFlag Cancel) {
  {
    std::lock_guard Guard(Lock);
    if (!StopFlag) {
      TKeyQueue& K = Keys[Key];
      K.Items.push_back({std::move(Work), std::move(Cancel)});
      // A key becomes ready with its first item, unless one of its items runs.
      if (K.Items.size() == 1 && !K.Running) ReadyOrder.push_back(Key);
      // A thread starts only when ready keys outnumber waiting threads: two ready keys and one
      // idle thread start another, up to Limit.
      if (ReadyOrder.size() > Idle && Workers.size() < Limit) {
        const size_t Number = Workers.size() + 1;
        Workers.emplace_back([this, Number] { Run(Number); });
      }
      Wake.notify_one();
      return true;
    }
  }
  // Dropped outside the lock: destroying the item may release resources.
  Work = nullptr;
  return false;
}

size_t TWorkQueue::Pending() {
  std::lock_guard Guard(Lock);
  size_t Count = Busy;
  for (const auto& [Key, K] : Keys) Count += K.Items.size();
  return Count;
}

size_t TWorkQueue::Threads() {
  std::lock_guard Guard(Lock);
  return Workers.size();
}

void TWorkQueue::Stop() {
  std::map<std::string, TKeyQueue> Dropped;
  std::vector<std::thread> Joined;
  {
    std::lock_guard Guard(Lock);
    StopFlag = true;
    for (const auto& Flag : RunningFlags) Flag->store(true);
    ReadyOrder.clear();
    // The running items' keys stay until their threads leave them.
    for (auto It = Keys.begin(); It != Keys.end();) {
      if (It->second.Running) {
        Dropped[It->first].Items.swap(It->second.Items);
        ++It;
      } else {
        Dropped.insert(Keys.extract(It++));
      }
    }
    Joined.swap(Workers);
    Wake.notify_all();
  }
  // Released without the lock, as in Queue, and before the joins, which may take as long as the
  // running items do.
  Dropped.clear();
  for (auto& Thread : Joined)
    if (Thread.joinable()) Thread.join();
}

const std::atomic<bool>* TWorkQueue::CurrentStopping() { return CurrentStopFlag; }

void TWorkQueue::Run(size_t Number) {
  CurrentStopFlag = &StopFlag;
  const std::string ThreadName = Name.substr(0, 12) + "-" + std::to_string(Number);
  pthread_setname_np(pthread_self(), ThreadName.substr(0, 15).c_str());
  std::unique_lock Guard(Lock);
  for (;;) {
    ++Idle;
    Wake.wait(Guard, [this] { return StopFlag || !ReadyOrder.empty(); });
    --Idle;
    if (StopFlag) return;
    const std::string Key = std::move(ReadyOrder.front());
    ReadyOrder.pop_front();
    TKeyQueue& K = Keys[Key];
    TItem Item = std::move(K.Items.front());
    K.Items.pop_front();
    K.Running = true;
    ++Busy;
    if (Item.Cancel) RunningFlags.push_back(Item.Cancel);
    CurrentStopFlag = Item.Cancel ? Item.Cancel.get() : &StopFlag;
    Guard.unlock();
    try {
      Item.Work();
    } catch (...) {
    }
    // Destroyed while unlocked, because what the work captured may call this queue, and the mutex
    // is not recursive. The key still counts as running.
    Item.Work = nullptr;
    Guard.lock();
    if (Item.Cancel) {
      // Items that share a flag each have an entry, so removing just one keeps the flag within
      // Stop's reach.
      const auto Found = std::find(RunningFlags.begin(), RunningFlags.end(), Item.Cancel);
      if (Found != RunningFlags.end()) RunningFlags.erase(Found);
    }
    CurrentStopFlag = &StopFlag;
    --Busy;
    TKeyQueue& After = Keys[Key];
    After.Running = false;
    if (StopFlag) return;
    if (!After.Items.empty()) {
      // The key goes to the back: on one thread, three items of A and one of B run as A, B, A, A.
      ReadyOrder.push_back(Key);
      Wake.notify_one();
    } else {
      Keys.erase(Key);
    }
  }
}

}  // namespace zelvio
