#pragma once
// One thread that runs work items one after another in the order they were
// queued (the print thread). Queue may be called from any thread; items run
// on the queue's thread. Stop sets Stopping (long waits inside an item
// check it and give up), drops the items not yet started, and joins the
// thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelvio {

class TWorkQueue {
 public:
  using TWork = std::function<void()>;

  explicit TWorkQueue(std::string Name);
  ~TWorkQueue();  // Stop()
  TWorkQueue(const TWorkQueue&) = delete;
  TWorkQueue& operator=(const TWorkQueue&) = delete;

  // Any thread. Appends Work; the thread starts with the first item. After
  // Stop the item is dropped (destroyed on the caller's thread) and false
  // is returned. An exception that escapes an item is swallowed: items
  // report their own failures.
  bool Queue(TWork Work);
  // Any thread but the queue's own. Idempotent.
  void Stop();
  // True once Stop has begun.
  const std::atomic<bool>& Stopping() const { return StopFlag; }
  // On a queue's thread, that queue's Stopping flag; nullptr elsewhere. Long
  // waits deep inside an item (an office conversion) check it.
  static const std::atomic<bool>* CurrentStopping();
  // True on the queue's thread.
  bool IsQueueThread() const { return std::this_thread::get_id() == ThreadId.load(); }
  // Items queued and not yet finished (the running one included).
  size_t Pending();

 private:
  void Run();

  const std::string Name;
  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<TWork> Items;
  bool Running = false;  // an item is running
  std::atomic<bool> StopFlag{false};
  std::atomic<std::thread::id> ThreadId{};
  std::thread Thread;
};

}  // namespace zelvio
