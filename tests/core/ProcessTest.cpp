// Running programs: exit codes and output, the time-out and the stop flag
// that end the whole process group, the descriptors a program gets, the
// guard that ends a program with this process, programs left running, file
// locks.
#include "core/Process.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string ReadText(const std::string& File) {
  std::ifstream In(File);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Descriptors a careless parent holds: a listening TCP socket and a file,
// neither close-on-exec.
struct TOpenDescriptors {
  int Socket = socket(AF_INET, SOCK_STREAM, 0);
  int File = open("/proc/self/status", O_RDONLY);
  TOpenDescriptors() {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(Socket, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    EXPECT_EQ(listen(Socket, 1), 0);
    EXPECT_GT(File, 2);
  }
  ~TOpenDescriptors() {
    close(Socket);
    close(File);
  }
};

TEST(SpawnTest, ProgramsGetTheirStandardDescriptorsAndNothingElse) {
  TOpenDescriptors Held;
  // The shell lists its own descriptors (the one the glob reads the
  // folder with is closed again by then).
  const std::string List =
      "for F in /proc/$$/fd/*; do [ -e \"$F\" ] && printf '%s ' \"${F##*/}\"; done; echo";
  const TProcessResult R = RunProcess({"sh", "-c", List}, {});
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output, "0 1 2 \n");

  TTempDir Dir;
  TChildProcess Child;
  std::string Error;
  ASSERT_TRUE(Child.Start({"sh", "-c", "exec > '" + (Dir / "fds") + "'; " + List}, {}, Error))
      << Error;
  EXPECT_TRUE(WaitUntil([&] { return !Child.Running(); }, 10s));
  EXPECT_EQ(ReadText(Dir / "fds"), "0 1 2 \n");
}

TEST(ChildProcessTest, EndAsksTheProgramFirstAndKillsItAfterTheGrace) {
  TTempDir Dir;
  TChildProcess Child;
  std::string Error;
  // A program that tidies up when asked to end.
  ASSERT_TRUE(
      Child.Start({"sh", "-c",
                   "trap 'echo asked > \"" + (Dir / "ended") + "\"; exit 0' TERM; echo $$ > \"" +
                       (Dir / "pid") + "\"; while :; do sleep 0.05; done"},
                  {}, Error))
      << Error;
  ASSERT_GT(ReadPid(Dir / "pid"), 0);
  Child.End();
  EXPECT_EQ(ReadText(Dir / "ended"), "asked\n");

  // One that does not listen is killed once the grace has passed.
  TProcessOptions O;
  O.Grace = 300ms;
  ASSERT_TRUE(Child.Start(
      {"sh", "-c",
       "trap '' TERM; echo $$ > \"" + (Dir / "pid2") + "\"; while :; do sleep 0.05; done"},
      O, Error));
  const int Deaf = ReadPid(Dir / "pid2");
  ASSERT_GT(Deaf, 0);
  const auto T0 = std::chrono::steady_clock::now();
  Child.End();
  EXPECT_LT(std::chrono::steady_clock::now() - T0, 5s);
  EXPECT_TRUE(WaitUntil([&] { return !Running(Deaf); }, 5s));
}

// A process that starts a program and is then killed (as the service by a
// crash, SIGKILL or the out-of-memory killer): the program is asked to end
// and ends, with nobody left to end it.
TEST(ChildProcessTest, AProgramEndsWhenTheProcessThatStartedItIsKilled) {
  TTempDir Dir;
  const std::string PidFile = Dir / "pid", Ended = Dir / "ended";
  const pid_t Starter = fork();
  ASSERT_GE(Starter, 0);
  if (Starter == 0) {
    TChildProcess Child;
    std::string Error;
    // Started from a thread that ends first: what counts is the process.
    std::thread([&] {
      Child.Start({"sh", "-c",
                   "trap 'echo asked > \"" + Ended + "\"; exit 0' TERM; echo $$ > \"" + PidFile +
                       "\"; while :; do sleep 0.05; done"},
                  {}, Error);
    }).join();
    if (ReadPid(PidFile) <= 0) _exit(1);
    kill(getpid(), SIGKILL);
    _exit(2);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Starter, &Status, 0), Starter);
  ASSERT_TRUE(WIFSIGNALED(Status)) << "the starter could not start the program";
  const int Program = ReadPid(PidFile);
  ASSERT_GT(Program, 0);
  EXPECT_TRUE(WaitUntil([&] { return !Running(Program); }, 10s))
      << "the program outlived the process that started it";
  EXPECT_EQ(ReadText(Ended), "asked\n");
}

TEST(FindProcessesTest, FindsThisUsersProgramsByAnArgumentAndEndsThem) {
  TChildProcess Child;
  std::string Error;
  const std::string Marker = "--zelvio-test-marker=" + std::to_string(getpid());
  ASSERT_TRUE(Child.Start({"sh", "-c", "sleep 60; :", "sh", Marker + "/x"}, {}, Error)) << Error;
  std::vector<TFoundProcess> Found;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Found = FindProcessesByArgument(Marker);
        return !Found.empty();
      },
      5s));
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].Argument, Marker + "/x");
  EXPECT_TRUE(FindProcessesByArgument(Marker + "/y").empty());
  EXPECT_EQ(EndProcesses({Found[0].Pid}, 3s), 1);
  EXPECT_FALSE(Running(Found[0].Pid));
  EXPECT_TRUE(WaitUntil([&] { return !Child.Running(); }, 5s));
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
