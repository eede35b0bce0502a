// Running programs: exit codes and output, the time-out and the stop flag
// that end the whole process group, programs left running, file locks.
#include "core/Process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TempDir.h"

namespace zelvio::test {
namespace {

using namespace std::chrono_literals;

// Whether Pid runs (a zombie waiting to be reaped does not count).
bool Running(int Pid) {
  // The file vanishes once the process has been reaped, so failing to read it means not running.
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  if (!std::getline(Stat, Line)) return false;
  // The line looks like "812 (sleep) S 1", with the state two characters after the bracket. The
  // name may itself contain brackets, so the last one counts.
  const auto Paren = Line.rfind(')');
  return Paren != std::string::npos && Paren + 2 < Line.size() && Line[Paren + 2] != 'Z';
}

// The shell writes the file at its own pace, so a missing or still empty one is tried again for
// about two seconds. 0 means that no number ever came.
int ReadPid(const std::string& File) {
  for (int Try = 0; Try < 200; ++Try) {
    int Pid = 0;
    if (std::ifstream(File) >> Pid) return Pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(RunProcessTest, ReportsExitCodeOutputAndProgramsThatCannotStart) {
  TProcessOptions O;
  O.Environment = {"ZELVIO_PROCESS_TEST=from the parent"};
  const TProcessResult R =
      RunProcess({"sh", "-c", "echo \"$ZELVIO_PROCESS_TEST\"; echo err >&2; exit 3"}, O);
  EXPECT_TRUE(R.Started);
  EXPECT_EQ(R.ExitCode, 3);
  // Standard output and standard error arrive together in the one Output.
  EXPECT_EQ(R.Output, "from the parent\nerr\n");
  EXPECT_FALSE(R.TimedOut || R.Stopped);

  const TProcessResult Missing = RunProcess({"zelvio-no-such-program"}, O);
  EXPECT_FALSE(Missing.Started);
  EXPECT_EQ(Missing.StartError, "No such file or directory");
}

TEST(RunProcessTest, TimeOutAndStopEndTheWholeGroup) {
  for (const bool ByStop : {false, true}) {
    TTempDir Dir;
    const std::string PidFile = Dir / "pid";
    std::atomic<bool> Stop{false};
    TProcessOptions O;
    // The stop case gets a limit far beyond the test's five seconds, so only the flag can end it
    // in time.
    O.Timeout = ByStop ? 60s : 300ms;
    O.Stopping = &Stop;
    std::thread Stopper([&] {
      if (!ByStop) return;
      std::this_thread::sleep_for(300ms);
      Stop = true;
    });
    const auto T0 = std::chrono::steady_clock::now();
    // The shell starts a sleep, notes its number and waits for it. Ending the shell alone would
    // leave that sleep running, which the check below would find.
    const TProcessResult R =
        RunProcess({"sh", "-c", "sleep 60 & echo $! > '" + PidFile + "'; wait"}, O);
    Stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - T0, 5s) << ByStop;
    EXPECT_EQ(R.TimedOut, !ByStop);
    EXPECT_EQ(R.Stopped, ByStop);
    EXPECT_EQ(R.ExitCode, -1);
    const int Sleep = ReadPid(PidFile);
    ASSERT_GT(Sleep, 0);
    // The sleep may take a moment to disappear after RunProcess returns, so it gets up to a
    // second.
    for (int Try = 0; Try < 100 && Running(Sleep); ++Try) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Running(Sleep)) << "the program's own child outlived it";
  }
}

TEST(ChildProcessTest, RunsUntilEndedWithEverythingItStarted) {
  TTempDir Dir;
  const std::string PidFile = Dir / "pid";
  TChildProcess Child;
  std::string Error;
  ASSERT_TRUE(Child.Start({"sh", "-c", "sleep 60 & echo $! > '" + PidFile + "'; wait"}, {}, Error))
      << Error;
  const int Sleep = ReadPid(PidFile);
  ASSERT_GT(Sleep, 0);
  EXPECT_TRUE(Child.Running());
  Child.End();
  EXPECT_FALSE(Child.Running());
  for (int Try = 0; Try < 100 && Running(Sleep); ++Try) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Running(Sleep));

  // A program that ends by itself is seen as ended.
  ASSERT_TRUE(Child.Start({"true"}, {}, Error));
  for (int Try = 0; Try < 200 && Child.Running(); ++Try) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Child.Running());
  EXPECT_FALSE(Child.Start({"zelvio-no-such-program"}, {}, Error));
  EXPECT_EQ(Error, "No such file or directory");
}

TEST(FileLockTest, OneHolderAtATime) {
  TTempDir Dir;
  auto First = std::make_unique<TFileLock>(Dir / "profile.lock");
  EXPECT_TRUE(First->Locked());
  // The second attempt reports failure at once instead of waiting, even within the same process.
  EXPECT_FALSE(TFileLock(Dir / "profile.lock").Locked());
  // Destroying the holder releases the lock, so the next attempt succeeds.
  First.reset();
  EXPECT_TRUE(TFileLock(Dir / "profile.lock").Locked());
}

}  // namespace
}  // namespace zelvio::test
