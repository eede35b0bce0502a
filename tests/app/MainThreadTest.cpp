#include "core/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/MainLoopThread.h"

using namespace zelvio;

TEST(MainThread, InvokeRunsOnTheMainThreadAndWaits) {
  test::TMainLoopThread Loop;
  std::atomic<bool> OnMain{false};
  Loop.Main().Invoke([&] { OnMain = Loop.Main().IsMainThread(); });
  EXPECT_TRUE(OnMain);
  EXPECT_FALSE(Loop.Main().IsMainThread());
}

TEST(MainThread, AnErrorRaisedThereComesBack) {
  test::TMainLoopThread Loop;
  EXPECT_THROW(Loop.Main().Invoke([] { throw std::logic_error("boom"); }), std::logic_error);
}

TEST(MainThread, CancelReleasesWaitersWhenTheLoopIsBusy) {
  test::TMainLoopThread Loop;
  std::atomic<bool> Release{false};
  // Keep the main thread busy so that the second hand-over cannot start.
  Loop.Main().Post(
      [&] {
        while (!Release) std::this_thread::yield();
      },
      nullptr);
  std::thread Waiter([&] { EXPECT_THROW(Loop.Main().Invoke([] {}), EHandOverCancelled); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Loop.Main().Cancel();
  Waiter.join();
  Release = true;
  // After cancelling, new hand-overs are refused at once.
  EXPECT_THROW(Loop.Main().Invoke([] {}), EHandOverCancelled);
}

TEST(MainThread, PostedWorkRunsInOrderAndWorkPostedByAJobComesAfterIt) {
  test::TMainLoopThread Loop;
  constexpr int PerThread = 2000;
  std::mutex Lock;
  std::vector<int> Seen[2];
  std::vector<int> Order;
  // Two posting threads: each one's jobs run in the order it posted them.
  std::vector<std::thread> Posters;
  for (int T = 0; T < 2; ++T)
    Posters.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I) {
        Loop.Main().Post(
            [&, T, I] {
              std::lock_guard G(Lock);
              Seen[T].push_back(I);
            },
            nullptr);
        // Now and then the queue runs empty, and the loop must be woken.
        if (I % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& P : Posters) P.join();
  Loop.Main().Invoke([&] {
    Order.push_back(1);
    Loop.Main().Post([&] { Order.push_back(3); }, nullptr);
    Order.push_back(2);
  });
  Loop.Main().Invoke([] {});
  std::vector<int> Expected(PerThread);
  for (int I = 0; I < PerThread; ++I) Expected[I] = I;
  std::lock_guard G(Lock);
  EXPECT_EQ(Seen[0], Expected);
  EXPECT_EQ(Seen[1], Expected);
  EXPECT_EQ(Order, (std::vector<int>{1, 2, 3}));
}
