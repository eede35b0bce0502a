// Running a program with posix_spawn in a process group of its own, its
// output collected through a pipe, ended with its group at a time-out.
#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

extern char** environ;

namespace zelvio {

namespace {

constexpr size_t OutputCap = 64 * 1024;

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

class TSpawnSetup {
 public:
  TSpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
};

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

// Starts Args[0] (looked up in PATH) with Setup's descriptors, in a process
// group of its own (so that its whole group can be ended), with no signal
// blocked and the termination signals at their defaults. 0, or the errno of
// the failure.
int SpawnInGroup(const std::vector<std::string>& Args, const TProcessOptions& Options,
                 TSpawnSetup& Setup, pid_t& Pid) {
  sigset_t Empty, Defaults;
  sigemptyset(&Empty);
  sigemptyset(&Defaults);
  for (const int Signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&Defaults, Signal);
  posix_spawnattr_setpgroup(&Setup.Attr, 0);
  posix_spawnattr_setsigmask(&Setup.Attr, &Empty);
  posix_spawnattr_setsigdefault(&Setup.Attr, &Defaults);
  posix_spawnattr_setflags(&Setup.Attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> Argv;
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  const std::vector<std::string> Env = MergedEnvironment(Options.Environment);
  std::vector<char*> Envp;
  for (const auto& E : Env) Envp.push_back(const_cast<char*>(E.c_str()));
  Envp.push_back(nullptr);
  return posix_spawnp(&Pid, Argv[0], &Setup.Actions, &Setup.Attr, Argv.data(), Envp.data());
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
  TSpawnSetup Setup;
  posix_spawn_file_actions_addopen(&Setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Setup.Actions, Pipe[1], 1);
  posix_spawn_file_actions_adddup2(&Setup.Actions, Pipe[1], 2);
  pid_t Pid = -1;
  const int Error = SpawnInGroup(Args, Options, Setup, Pid);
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
      break;
    }
  }
  // The group goes with the program: what it left running is ended too. The
  // program is not reaped yet, so its group id cannot belong to anyone else.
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
  TSpawnSetup Setup;
  posix_spawn_file_actions_addopen(&Setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Setup.Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Setup.Actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t P = -1;
  const int Failed = SpawnInGroup(Args, Options, Setup, P);
  if (Failed != 0) {
    Error = std::strerror(Failed);
    return false;
  }
  ChildPid = P;
  return true;
}

bool TChildProcess::Running() {
  if (ChildPid < 0) return false;
  if (!HasEnded(ChildPid)) return true;
  End();
  return false;
}

void TChildProcess::End() {
  if (ChildPid < 0) return;
  // Not reaped yet: the group id is still ours.
  kill(-ChildPid, SIGKILL);
  Reap(ChildPid);
  ChildPid = -1;
}

int EndLeftoverProcesses(int Group, const std::string& Marker) {
  if (Group <= 1 || Marker.empty()) return 0;
  int Ended = 0;
  std::error_code Ec;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc", Ec)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.empty() || Name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t Pid = static_cast<pid_t>(std::stol(Name));
    struct stat Owner {};
    if (stat(Entry.path().c_str(), &Owner) != 0 || Owner.st_uid != getuid()) continue;
    if (getpgid(Pid) != Group) continue;
    std::ifstream In(Entry.path() / "cmdline", std::ios::binary);
    const std::string Cmdline{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
    if (Cmdline.find(Marker) == std::string::npos) continue;
    if (kill(Pid, SIGKILL) == 0) ++Ended;
  }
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
