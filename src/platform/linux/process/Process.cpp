// Running a program in a process group of its own under a guard process,
// its output collected through a pipe, ended with its group at a time-out.
//
// Why a guard: a program must not outlive this process (the kept
// LibreOffice would otherwise live on for ever after a crash or a kill).
// PR_SET_PDEATHSIG cannot do it: it follows the thread that started the
// program, not the process, and it does not reach the program's own
// children (LibreOffice is a script that starts oosplash, which starts
// soffice.bin). So the child of this process is a guard, forked without
// exec and running only system calls: it leads the process group, starts
// the program in it and waits for two things, the program's end (it then
// exits with the program's exit code) and the end of the lifeline, a pipe
// whose write end only this process holds. The kernel closes that end when
// this process ends, however it ends; the guard then sends SIGTERM to the
// group, waits the grace period and kills the group, itself included.
//
// After fork a multi-threaded process may only make async-signal-safe
// calls (another thread may have held the allocator's lock): everything
// the guard and the program need is prepared before, and both use _Fork,
// which runs no fork handlers and takes no lock.
#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace zelvio {

namespace {

constexpr size_t OutputCap = 64 * 1024;

// The guard's descriptors, at fixed numbers once it has tidied up.
constexpr int GuardLifeline = 3;
constexpr int GuardStatus = 4;  // close-on-exec: the program's exec closes it
// A program with pipes: their ends while the guard holds them, and where its
// status pipe goes in the program meanwhile.
constexpr int GuardPipeIn = 5;
constexpr int GuardPipeOut = 6;
constexpr int GuardPipeStatus = 7;

// This process's environment with Overrides (NAME=value) applied.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& Overrides) {
  std::map<std::string, std::string> Values;
  std::vector<std::string> Order;
  auto Put = [&](const std::string& Entry) {
    const auto Eq = Entry.find('=');
    const std::string Name = Entry.substr(0, Eq);
    if (Values.find(Name) == Values.end()) Order.push_back(Name);
    Values[Name] = Entry;
  };
  for (char** E = environ; E != nullptr && *E != nullptr; ++E) Put(*E);
  for (const auto& Entry : Overrides) Put(Entry);
  std::vector<std::string> Out;
  Out.reserve(Order.size());
  for (const auto& Name : Order) Out.push_back(Values[Name]);
  return Out;
}

// The read end of the lifeline, made once per process; its write end stays
// in this process only (close-on-exec, and every child closes it at once).
// A copy of this process made by fork without exec (a test's) gets a
// lifeline of its own, not the one of the process it was copied from.
int LifelineReadEnd() {
  static std::mutex Lock;
  static pid_t Owner = 0;
  static int Ends[2] = {-1, -1};
  std::lock_guard Guard(Lock);
  if (Owner != getpid()) {
    for (int& End : Ends)
      if (End >= 0) close(End), End = -1;
    if (pipe2(Ends, O_CLOEXEC) != 0) {
      Ends[0] = Ends[1] = -1;
      return -1;
    }
    Owner = getpid();
  }
  return Ends[0];  // Ends[1] is never closed: it lives as long as the process
}

// Args[0] as a path: itself when it has a "/", else the first executable
// file of that name in PATH. Empty when there is none.
std::string ProgramPath(const std::string& Name) {
  if (Name.find('/') != std::string::npos) return Name;
  const char* Path = std::getenv("PATH");
  const std::string Dirs = Path != nullptr && *Path != '\0' ? Path : "/usr/local/bin:/usr/bin:/bin";
  size_t From = 0;
  for (;;) {
    const size_t Colon = Dirs.find(':', From);
    std::string Dir =
        Dirs.substr(From, Colon == std::string::npos ? std::string::npos : Colon - From);
    if (Dir.empty()) Dir = ".";
    const std::string Candidate = Dir + "/" + Name;
    struct stat St {};
    if (stat(Candidate.c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
        access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
    if (Colon == std::string::npos) return {};
    From = Colon + 1;
  }
}

// What the guard needs, prepared before the fork.
struct TPlan {
  std::string Path;
  std::vector<std::string> ArgText, EnvText;
  std::vector<char*> Argv, Envp;
  int Std[3] = {-1, -1, -1};  // what becomes standard input, output and error
  int Lifeline = -1;
  int Status = -1;  // write end: errno when the program cannot be started
  int GraceMs = 2000;
  // The program's ends of its pipes (its descriptors 3 and 4), or -1.
  int Pipe[2] = {-1, -1};
  // A user and network namespace of its own, with these maps written.
  bool Isolated = false;
  std::string UidMap, GidMap;
};

// Async-signal-safe helpers for the guard and the program.
void WriteErrno(int Fd, int Err) { (void)!write(Fd, &Err, sizeof Err); }

void CloseFrom(unsigned First, bool OnExec) {
  if (close_range(First, ~0U, OnExec ? CLOSE_RANGE_CLOEXEC : 0) == 0) return;
  // Kernels before 5.11 (CLOSE_RANGE_CLOEXEC) or 5.9: one by one.
  struct rlimit Limit {};
  long Max = getrlimit(RLIMIT_NOFILE, &Limit) == 0 ? static_cast<long>(Limit.rlim_cur) : 1024;
  if (Max > (1L << 20)) Max = 1L << 20;
  for (long Fd = First; Fd < Max; ++Fd) {
    if (OnExec)
      fcntl(static_cast<int>(Fd), F_SETFD, FD_CLOEXEC);
    else
      close(static_cast<int>(Fd));
  }
}

void SleepMs(long Ms) {
  timespec T{Ms / 1000, (Ms % 1000) * 1000000L};
  while (nanosleep(&T, &T) != 0 && errno == EINTR) {
  }
}

// The program: the guard's descriptors 0 to 2 (its own standard ones),
// nothing else; no signal blocked, the usual ones at their defaults.
// Writes Text to the file Path (a namespace's map); false on failure.
bool WriteSmall(const char* Path, const char* Text) {
  const int Fd = open(Path, O_WRONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  const size_t Size = strlen(Text);
  const bool Ok = write(Fd, Text, Size) == static_cast<ssize_t>(Size);
  close(Fd);
  return Ok;
}

// The program's own namespaces: a user namespace in which it is not user
// 0 (browsers refuse to sandbox themselves as root) and a network
// namespace with nothing in it. Errno on failure, 0 on success.
int EnterIsolation(const TPlan& P) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno;
  if (!WriteSmall("/proc/self/setgroups", "deny") ||
      !WriteSmall("/proc/self/uid_map", P.UidMap.c_str()) ||
      !WriteSmall("/proc/self/gid_map", P.GidMap.c_str()))
    return errno != 0 ? errno : EPERM;
  return 0;
}

[[noreturn]] void ProgramMain(const TPlan& P) {
  if (P.Pipe[0] >= 0) {
    // The guard keeps the pipes at 5 and 6; the status pipe moves out of
    // the way (to 7, still close-on-exec) so that they take 3 and 4.
    dup3(GuardStatus, GuardPipeStatus, O_CLOEXEC);
    dup2(GuardPipeIn, 3);
    dup2(GuardPipeOut, 4);
    close(GuardPipeIn);
    close(GuardPipeOut);
    CloseFrom(5, true);
  } else {
    CloseFrom(GuardLifeline, true);  // the status pipe stays open until exec
  }
  const int StatusFd = P.Pipe[0] >= 0 ? GuardPipeStatus : GuardStatus;
  if (P.Isolated)
    if (const int Err = EnterIsolation(P); Err != 0) {
      WriteErrno(StatusFd, Err);
      _exit(127);
    }
  struct sigaction Default {};
  Default.sa_handler = SIG_DFL;
  for (int Signal = 1; Signal < NSIG; ++Signal)
    if (Signal != SIGKILL && Signal != SIGSTOP) sigaction(Signal, &Default, nullptr);
  sigset_t None;
  sigemptyset(&None);
  sigprocmask(SIG_SETMASK, &None, nullptr);
  execve(P.Path.c_str(), P.Argv.data(), P.Envp.data());
  WriteErrno(StatusFd, errno);
  _exit(127);
}

// Ends the guard's group: SIGTERM, the grace period for the program, then
// SIGKILL for all of it, the guard included.
[[noreturn]] void EndGroup(pid_t Program, int GraceMs) {
  kill(0, SIGTERM);  // the guard blocks it
  for (int Waited = 0; Waited < GraceMs; Waited += 20) {
    int Status = 0;
    if (waitpid(Program, &Status, WNOHANG) == Program) break;
    SleepMs(20);
  }
  kill(0, SIGKILL);
  _exit(1);
}

[[noreturn]] void GuardMain(const TPlan& P) {
  // Only SIGKILL ends the guard; this process's handlers mean nothing here.
  sigset_t All;
  sigfillset(&All);
  sigprocmask(SIG_SETMASK, &All, nullptr);
  setpgid(0, 0);
  prctl(PR_SET_NAME, "zelvio-guard", 0, 0, 0);
  // Everything kept moves above what it is placed on, then into place;
  // every other descriptor of this process is closed (the listening
  // sockets among them).
  const bool Pipes = P.Pipe[0] >= 0;
  int High[7];
  const int From[7] = {P.Std[0], P.Std[1], P.Std[2], P.Lifeline, P.Status, P.Pipe[0], P.Pipe[1]};
  for (int I = 0; I < (Pipes ? 7 : 5); ++I) High[I] = fcntl(From[I], F_DUPFD_CLOEXEC, 10);
  for (int I = 0; I < 3; ++I) dup2(High[I], I);
  dup2(High[3], GuardLifeline);
  dup3(High[4], GuardStatus, O_CLOEXEC);
  if (Pipes) {
    dup2(High[5], GuardPipeIn);
    dup2(High[6], GuardPipeOut);
  }
  CloseFrom(Pipes ? GuardPipeOut + 1 : GuardStatus + 1, false);

  const pid_t Program = _Fork();
  if (Program == 0) ProgramMain(P);
  if (Program < 0) {
    WriteErrno(GuardStatus, errno);
    _exit(127);
  }
  // The program holds the status pipe until its exec; the output pipe is
  // the program's alone, so that its end is seen.
  close(GuardStatus);
  if (Pipes) {
    close(GuardPipeIn);
    close(GuardPipeOut);
  }
  const int Null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int I = 0; I < 3; ++I) dup2(Null, I);
  if (Null > 2) close(Null);

  const int PidFd = static_cast<int>(syscall(SYS_pidfd_open, Program, 0));
  for (;;) {
    pollfd Fds[2] = {{GuardLifeline, POLLIN, 0}, {PidFd, POLLIN, 0}};
    const int Ready = poll(Fds, PidFd >= 0 ? 2 : 1, PidFd >= 0 ? -1 : 50);
    int Status = 0;
    const pid_t Ended = waitpid(Program, &Status, WNOHANG);
    if (Ended == Program) {
      if (WIFEXITED(Status)) _exit(WEXITSTATUS(Status));
      // Ended by a signal: so is the guard (SIGKILL dumps no core).
      kill(getpid(), SIGKILL);
    }
    if (Ready > 0 && Fds[0].revents != 0) EndGroup(Program, P.GraceMs);
    if (Ready < 0 && errno != EINTR) SleepMs(50);
  }
}

// Starts Args[0] under a guard in a process group of its own, with In, Out
// and Err as its standard descriptors and nothing else. 0 with Pid set to
// the guard (the group's id), or the errno of the failure.
int SpawnGuarded(const std::vector<std::string>& Args, const TProcessOptions& Options, int In,
                 int Out, int Err, pid_t& Pid, const int* Pipe = nullptr) {
  TPlan P;
  if (Pipe != nullptr) {
    P.Pipe[0] = Pipe[0];
    P.Pipe[1] = Pipe[1];
  }
  if (Options.Isolated) {
    // Inside, this user is itself, or user 1000 when it is root outside.
    const uid_t Uid = getuid();
    const gid_t Gid = getgid();
    P.Isolated = true;
    P.UidMap = std::to_string(Uid == 0 ? 1000 : Uid) + " " + std::to_string(Uid) + " 1";
    P.GidMap = std::to_string(Gid == 0 ? 1000 : Gid) + " " + std::to_string(Gid) + " 1";
  }
  P.Path = ProgramPath(Args[0]);
  if (P.Path.empty()) return ENOENT;
  P.ArgText = Args;
  for (auto& A : P.ArgText) P.Argv.push_back(A.data());
  P.Argv.push_back(nullptr);
  P.EnvText = MergedEnvironment(Options.Environment);
  for (auto& E : P.EnvText) P.Envp.push_back(E.data());
  P.Envp.push_back(nullptr);
  P.Std[0] = In;
  P.Std[1] = Out;
  P.Std[2] = Err;
  P.Lifeline = LifelineReadEnd();
  P.GraceMs = static_cast<int>(std::max<int64_t>(0, Options.Grace.count()));
  if (P.Lifeline < 0) return errno != 0 ? errno : EMFILE;
  int Status[2];
  if (pipe2(Status, O_CLOEXEC) != 0) return errno;
  P.Status = Status[1];

  const pid_t Guard = _Fork();
  if (Guard == 0) GuardMain(P);
  const int ForkError = errno;
  close(Status[1]);
  if (Guard < 0) {
    close(Status[0]);
    return ForkError;
  }
  setpgid(Guard, Guard);  // as the guard does: whichever runs first
  // End of file: the program's exec succeeded. Otherwise its errno.
  int Failed = 0;
  ssize_t N;
  while ((N = read(Status[0], &Failed, sizeof Failed)) < 0 && errno == EINTR) {
  }
  close(Status[0]);
  if (N == static_cast<ssize_t>(sizeof Failed) && Failed != 0) {
    int Ignored = 0;
    while (waitpid(Guard, &Ignored, 0) < 0 && errno == EINTR) {
    }
    return Failed;
  }
  Pid = Guard;
  return 0;
}

void ReadAvailable(int Fd, std::string& Output, bool& Eof) {
  char Buffer[4096];
  for (;;) {
    const ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N > 0) {
      if (Output.size() < OutputCap)
        Output.append(Buffer, std::min(static_cast<size_t>(N), OutputCap - Output.size()));
      continue;
    }
    if (N == 0) Eof = true;
    if (N < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more for now
  }
}

// Whether the child has ended, without reaping it (its process group id
// stays reserved until it is reaped).
bool HasEnded(pid_t Pid) {
  siginfo_t Info{};
  if (waitid(P_PID, static_cast<id_t>(Pid), &Info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return Info.si_pid == Pid;
}

int Reap(pid_t Pid) {
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Asks the group of guard Pid to end, gives the program Grace, then kills
// the group. The guard is not reaped yet, so the group id is still ours.
void EndGroupOf(pid_t Pid, std::chrono::milliseconds Grace) {
  if (!HasEnded(Pid)) {
    kill(-Pid, SIGTERM);
    const auto Deadline = std::chrono::steady_clock::now() + Grace;
    while (!HasEnded(Pid) && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-Pid, SIGKILL);
}

int OpenNull(int Flags) { return open("/dev/null", Flags | O_CLOEXEC); }

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& Args, const TProcessOptions& Options) {
  TProcessResult Result;
  if (Args.empty()) {
    Result.StartError = "no program given";
    return Result;
  }
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) {
    Result.StartError = std::strerror(errno);
    return Result;
  }
  const int Null = OpenNull(O_RDONLY);
  pid_t Pid = -1;
  const int Error = Null < 0 ? errno : SpawnGuarded(Args, Options, Null, Pipe[1], Pipe[1], Pid);
  if (Null >= 0) close(Null);
  close(Pipe[1]);
  if (Error != 0) {
    close(Pipe[0]);
    Result.StartError = std::strerror(Error);
    return Result;
  }
  Result.Started = true;
  fcntl(Pipe[0], F_SETFL, fcntl(Pipe[0], F_GETFL) | O_NONBLOCK);

  const auto Deadline = std::chrono::steady_clock::now() + Options.Timeout;
  bool Eof = false;
  for (;;) {
    if (!Eof) {
      pollfd P{Pipe[0], POLLIN, 0};
      if (poll(&P, 1, 100) > 0) ReadAvailable(Pipe[0], Result.Output, Eof);
    } else {
      usleep(20 * 1000);
    }
    if (HasEnded(Pid)) break;
    const bool Stop = Options.Stopping != nullptr && Options.Stopping->load();
    if (Stop || std::chrono::steady_clock::now() >= Deadline) {
      (Stop ? Result.Stopped : Result.TimedOut) = true;
      EndGroupOf(Pid, Options.Grace);
      break;
    }
  }
  // The group goes with the program: what it left running is ended too.
  kill(-Pid, SIGKILL);
  const int Code = Reap(Pid);
  if (!Result.TimedOut && !Result.Stopped) Result.ExitCode = Code;
  ReadAvailable(Pipe[0], Result.Output, Eof);
  close(Pipe[0]);
  return Result;
}

bool TChildProcess::Start(const std::vector<std::string>& Args, const TProcessOptions& Options,
                          std::string& Error) {
  End();
  if (Args.empty()) {
    Error = "no program given";
    return false;
  }
  const int In = OpenNull(O_RDONLY);
  const int Out = OpenNull(O_WRONLY);
  // The program reads Down[0] and writes Up[1]; this process keeps the
  // other ends.
  int Down[2] = {-1, -1}, Up[2] = {-1, -1};
  int Failed = In < 0 || Out < 0 ? errno : 0;
  if (Failed == 0 && Options.Pipes && (pipe2(Down, O_CLOEXEC) != 0 || pipe2(Up, O_CLOEXEC) != 0))
    Failed = errno;
  pid_t P = -1;
  const int Ends[2] = {Down[0], Up[1]};
  if (Failed == 0)
    Failed = SpawnGuarded(Args, Options, In, Out, Out, P, Options.Pipes ? Ends : nullptr);
  if (In >= 0) close(In);
  if (Out >= 0) close(Out);
  for (const int Fd : Ends)
    if (Fd >= 0) close(Fd);
  if (Failed != 0) {
    for (const int Fd : {Down[1], Up[0]})
      if (Fd >= 0) close(Fd);
    Error = std::strerror(Failed);
    return false;
  }
  ToFd = Down[1];
  FromFd = Up[0];
  ChildPid = P;
  Grace = Options.Grace;
  return true;
}

bool TChildProcess::Running() {
  if (ChildPid < 0) return false;
  if (!HasEnded(ChildPid)) return true;
  End();
  return false;
}

void TChildProcess::End() {
  for (int* Fd : {&ToFd, &FromFd})
    if (*Fd >= 0) close(*Fd), *Fd = -1;
  if (ChildPid < 0) return;
  EndGroupOf(ChildPid, Grace);
  Reap(ChildPid);
  ChildPid = -1;
}

std::vector<TFoundProcess> FindProcessesByArgument(const std::string& Prefix) {
  std::vector<TFoundProcess> Found;
  if (Prefix.empty()) return Found;
  std::error_code Ec;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc", Ec)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.empty() || Name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t Pid = static_cast<pid_t>(std::stol(Name));
    if (Pid == getpid()) continue;
    struct stat Owner {};
    if (stat(Entry.path().c_str(), &Owner) != 0 || Owner.st_uid != getuid()) continue;
    std::ifstream In(Entry.path() / "cmdline", std::ios::binary);
    std::string Argument;
    while (std::getline(In, Argument, '\0')) {
      if (Argument.compare(0, Prefix.size(), Prefix) == 0) {
        Found.push_back({static_cast<int>(Pid), Argument});
        break;
      }
    }
  }
  return Found;
}

int EndProcesses(const std::vector<int>& Pids, std::chrono::milliseconds Wait) {
  // Gone, or a zombie: it holds nothing any more.
  const auto Gone = [](int Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    if (!std::getline(Stat, Line)) return true;
    const auto Paren = Line.rfind(')');
    return Paren == std::string::npos || Paren + 2 >= Line.size() || Line[Paren + 2] == 'Z' ||
           Line[Paren + 2] == 'X';
  };
  int Ended = 0;
  for (const int Pid : Pids)
    if (Pid > 1 && Pid != getpid() && kill(Pid, SIGKILL) == 0) ++Ended;
  const auto Deadline = std::chrono::steady_clock::now() + Wait;
  for (const int Pid : Pids)
    while (!Gone(Pid) && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Ended;
}

TFileLock::TFileLock(const std::string& FileName) {
  const int F = open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (F < 0) return;
  if (flock(F, LOCK_EX | LOCK_NB) != 0) {
    close(F);
    return;
  }
  Fd = F;
}

TFileLock::~TFileLock() {
  if (Fd >= 0) close(Fd);
}

}  // namespace zelvio
