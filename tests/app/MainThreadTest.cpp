#include "core/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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
