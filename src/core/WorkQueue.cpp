/*
 * Runs queued items on one thread, started by the first item. Lock guards the queue, the running
 * mark and the thread object, but is released while an item runs, so items may queue more work.
 */
#include "core/WorkQueue.h"

#include <pthread.h>

#include <utility>

namespace zelvio {

TWorkQueue::TWorkQueue(std::string QueueName) : Name(std::move(QueueName)) {}

TWorkQueue::~TWorkQueue() { Stop(); }

bool TWorkQueue::Queue(TWork Work) {
  {
    std::lock_guard Guard(Lock);
    if (!StopFlag) {
      Items.push_back(std::move(Work));
      if (!Thread.joinable()) Thread = std::thread([this] { Run(); });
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
  return Items.size() + (Running ? 1 : 0);
}

void TWorkQueue::Stop() {
  std::deque<TWork> Dropped;
  std::thread Joined;
  {
    std::lock_guard Guard(Lock);
    StopFlag = true;
    // Swapped out under the lock, so the items are destroyed without it and a repeated Stop finds
    // nothing to join.
    Dropped.swap(Items);
    Joined.swap(Thread);
    Wake.notify_all();
  }
  Dropped.clear();
  if (Joined.joinable()) Joined.join();
}

namespace {
thread_local const std::atomic<bool>* CurrentStopFlag = nullptr;
}  // namespace

const std::atomic<bool>* TWorkQueue::CurrentStopping() { return CurrentStopFlag; }

void TWorkQueue::Run() {
  ThreadId = std::this_thread::get_id();
  CurrentStopFlag = &StopFlag;
  // Linux refuses thread names longer than 15 bytes.
  pthread_setname_np(pthread_self(), Name.substr(0, 15).c_str());
  std::unique_lock Guard(Lock);
  for (;;) {
    Wake.wait(Guard, [this] { return StopFlag || !Items.empty(); });
    if (StopFlag) return;
    TWork Work = std::move(Items.front());
    Items.pop_front();
    Running = true;
    Guard.unlock();
    try {
      Work();
    } catch (...) {
    }
    // Releases what the item captured before taking the lock again; Pending still counts it
    // meanwhile.
    Work = nullptr;
    Guard.lock();
    Running = false;
  }
}

}  // namespace zelvio
