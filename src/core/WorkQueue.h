#pragma once
// Ordered queues that share a bounded set of threads (the print threads):
// items queued under one key run one after another in the order they were
// queued; items of different keys run side by side, on at most MaxThreads
// threads at once. A key that waits (a port that is not there) holds only
// its own items. Queue may be called from any thread, items included; items
// run on the queue's threads, started when needed. Stop sets Stopping (long
// waits inside an item check it and give up) and the cancel flags of the
// running items, drops the items not yet started, and joins every thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvio {

class TWorkQueue {
 public:
  using TWork = std::function<void()>;
  // An item's own cancel flag: raised by its owner (to give up one piece of
  // work) or by Stop.
  using TCancelFlag = std::shared_ptr<std::atomic<bool>>;

  // Name: the threads' name (with a number). MaxThreads: at least 1.
  TWorkQueue(std::string Name, size_t MaxThreads = 1);
  ~TWorkQueue();  // Stop()
  TWorkQueue(const TWorkQueue&) = delete;
  TWorkQueue& operator=(const TWorkQueue&) = delete;

  // Any thread. Appends Work to the queue of Key. After Stop the item is
  // dropped (destroyed on the caller's thread) and false is returned. An
  // exception that escapes an item is swallowed: items report their own
  // failures.
  bool Queue(const std::string& Key, TWork Work, TCancelFlag Cancel = nullptr);
  // Any thread but the queue's own. Idempotent.
  void Stop();
  // True once Stop has begun.
  const std::atomic<bool>& Stopping() const { return StopFlag; }
  // On a queue's thread, the running item's cancel flag (or the queue's
  // Stopping flag for an item without one); nullptr elsewhere. Long waits
  // deep inside an item (an office conversion) check it.
  static const std::atomic<bool>* CurrentStopping();
  // Items queued and not yet finished (the running ones included).
  size_t Pending();
  // Threads started so far (they stay until Stop).
  size_t Threads();
  size_t MaxThreads() const { return Limit; }

 private:
  struct TItem {
    TWork Work;
    TCancelFlag Cancel;
  };
  struct TKeyQueue {
    std::deque<TItem> Items;
    bool Running = false;  // an item of this key runs
  };
  void Run(size_t Number);
  // Under Lock: a key with an item ready and none running, or end().
  std::map<std::string, TKeyQueue>::iterator NextReady();

  const std::string Name;
  const size_t Limit;
  std::mutex Lock;
  std::condition_variable Wake;
  std::map<std::string, TKeyQueue> Keys;
  // Keys in the order their items became ready: the oldest waiting key goes
  // first, so that a busy key cannot starve another.
  std::deque<std::string> ReadyOrder;
  size_t Idle = 0;  // threads waiting for work
  size_t Busy = 0;  // items running
  std::atomic<bool> StopFlag{false};
  // The cancel flags of the running items, raised by Stop.
  std::vector<TCancelFlag> RunningFlags;
  std::vector<std::thread> Workers;
};

}  // namespace zelvio
