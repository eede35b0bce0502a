// The print threads' queues: order within a key, keys side by side, the
// thread limit, and a stop that gives up waits, drops the rest and joins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/WorkQueue.h"

using namespace zelvio;
using namespace std::chrono_literals;

namespace {

// A gate items wait at until the test opens it (or the time runs out).
class TGate {
 public:
  // Returns false if the limit passes first. The predicate makes a Release that came before the
  // Wait count, and the gate stays open from then on.
  bool Wait(std::chrono::milliseconds Limit = 10s) {
    std::unique_lock Guard(Lock);
    return Changed.wait_for(Guard, Limit, [this] { return Open; });
  }
  void Release() {
    {
      // Setting Open under the lock keeps a waiter from missing the change between its check and
      // its sleep.
      std::lock_guard Guard(Lock);
      Open = true;
    }
    Changed.notify_all();
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  bool Open = false;
};

// Polls on the calling thread, so Done must take whatever locks its data needs. It is tested
// before the deadline, so a condition that already holds succeeds without a sleep.
bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = 10s) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkQueueTest, KeepsTheOrderOfAKeyAndRunsOtherKeysBesideABlockedOne) {
  TWorkQueue Queue("test", 4);
  TGate Blocked;
  std::mutex Lock;
  std::vector<std::string> Ran;
  const auto Record = [&](std::string What) {
    std::lock_guard Guard(Lock);
    Ran.push_back(std::move(What));
  };
  // Key "port" waits at its first item; "queue" goes on meanwhile.
  ASSERT_TRUE(Queue.Queue("port", [&] {
    Blocked.Wait();
    Record("port 1");
  }));
  // Threads are free for this item, so only the rule of order within a key holds it back.
  Queue.Queue("port", [&] { Record("port 2"); });
  for (int I = 1; I <= 3; ++I)
    Queue.Queue("queue", [&, I] { Record("queue " + std::to_string(I)); });
  // Three entries can only come from "queue", since both "port" items are stuck behind the gate.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard Guard(Lock);
    return Ran.size() == 3;
  }));
  {
    std::lock_guard Guard(Lock);
    EXPECT_EQ(Ran, (std::vector<std::string>{"queue 1", "queue 2", "queue 3"}));
  }
  // Pending counts the running item too: "port 1" at the gate and "port 2" behind it make 2.
  EXPECT_EQ(Queue.Pending(), 2u);
  Blocked.Release();
  ASSERT_TRUE(WaitUntil([&] { return Queue.Pending() == 0; }));
  std::lock_guard Guard(Lock);
  EXPECT_EQ(Ran, (std::vector<std::string>{"queue 1", "queue 2", "queue 3", "port 1", "port 2"}));
}

TEST(WorkQueueTest, RunsAtMostItsThreadsAtOnce) {
  TWorkQueue Queue("test", 2);
  TGate Go;
  std::atomic<int> Running{0}, Peak{0}, Done{0};
  // Five different keys, so the thread limit alone keeps items waiting.
  for (int K = 0; K < 5; ++K)
    Queue.Queue("key" + std::to_string(K), [&] {
      const int Now = ++Running;
      // Raises Peak to Now unless it is already as high. A failed exchange reloads P: with Now 2
      // and P 0, if another thread has stored 1, P becomes 1 and the loop tries again.
      for (int P = Peak; Now > P && !Peak.compare_exchange_weak(P, Now);) {
      }
      Go.Wait();
      --Running;
      ++Done;
    });
  ASSERT_TRUE(WaitUntil([&] { return Running == 2; }));
  // Gives a third item time to start, if the limit let it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Running, 2);
  Go.Release();
  ASSERT_TRUE(WaitUntil([&] { return Done == 5; }));
  // Peak also covers the items that ran after the gate opened, which the check of Running came too
  // early to see.
  EXPECT_EQ(Peak, 2);
  EXPECT_LE(Queue.Threads(), 2u);
}

TEST(WorkQueueTest, StopGivesUpTheWaitsDropsTheRestAndJoins) {
  auto Queue = std::make_unique<TWorkQueue>("test", 3);
  std::atomic<int> Waiting{0}, Started{0};
  // Only its use count matters: each queued item that captures a copy adds one until that item is
  // destroyed.
  auto Dropped = std::make_shared<int>(0);
  for (int K = 0; K < 3; ++K) {
    Queue->Queue("key" + std::to_string(K), [&] {
      ++Started;
      ++Waiting;
      // Asked on the queue's own thread, inside the item, because the answer depends on the
      // calling thread.
      const std::atomic<bool>* Stop = TWorkQueue::CurrentStopping();
      while (Stop != nullptr && !Stop->load()) std::this_thread::sleep_for(5ms);
      --Waiting;
    });
    // Behind each waiting item, one that never starts.
    Queue->Queue("key" + std::to_string(K), [&, Held = Dropped] { ++Started; });
  }
  ASSERT_TRUE(WaitUntil([&] { return Waiting == 3; }));
  // One reference here and one in each of the three items not started: 1 + 3 = 4.
  EXPECT_EQ(Dropped.use_count(), 4);
  const auto Began = std::chrono::steady_clock::now();
  Queue->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 2s);
  // Stop has joined the threads, so the counters are final and need no polling.
  EXPECT_EQ(Waiting, 0);
  // Six items were queued; the three behind the waiting ones never ran.
  EXPECT_EQ(Started, 3);
  EXPECT_EQ(Dropped.use_count(), 1);  // the items not started are gone
  EXPECT_FALSE(Queue->Queue("late", [] {}));
  EXPECT_EQ(TWorkQueue::CurrentStopping(), nullptr);  // not a queue's thread
}

TEST(WorkQueueTest, AnItemsOwnFlagCancelsItAloneAndStopRaisesIt) {
  TWorkQueue Queue("test", 2);
  auto Own = std::make_shared<std::atomic<bool>>(false);
  auto Other = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> Waiting{0}, Ended{0};
  const auto WaitForFlag = [&] {
    const std::atomic<bool>* Stop = TWorkQueue::CurrentStopping();
    ++Waiting;
    while (Stop != nullptr && !Stop->load()) std::this_thread::sleep_for(5ms);
    ++Ended;
  };
  // The flag passed with an item is the one CurrentStopping gives inside it, so each item polls
  // its own.
  Queue.Queue("a", WaitForFlag, Own);
  Queue.Queue("b", WaitForFlag, Other);
  ASSERT_TRUE(WaitUntil([&] { return Waiting == 2; }));
  Own->store(true);  // gives up its own wait, not the other's
  ASSERT_TRUE(WaitUntil([&] { return Ended == 1; }));
  // Time for the other item to end too, should the flag have reached it by mistake.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Ended, 1);
  Queue.Stop();
  EXPECT_TRUE(Other->load());
  EXPECT_EQ(Ended, 2);
}

}  // namespace
