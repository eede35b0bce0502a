/*
 * Starts a program with posix_spawnp, polls for its end and stops it with signals. Once the child
 * has been reaped, its decoded result is kept in Code; Wait, Running and Stop all go by that
 * value, so a reaped pid is neither waited for nor signalled again. RunToEnd wraps one whole run
 * around the class, and WaitForListening uses Running to give up early when the server process has
 * died.
 */
#include "support/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"

namespace zelvio::test {

namespace {

// Inherited entries named in Changes are dropped first, whether they are to be set or removed, so
// a new value never stands beside the old one. With A set to "1" and B set to nullopt, A=1 is
// appended and B is gone.
std::vector<std::string> BuildEnv(const TEnvChanges& Changes) {
  std::vector<std::string> Env;
  for (char** E = environ; *E != nullptr; ++E) {
    const std::string Entry = *E;
    const std::string Name = Entry.substr(0, Entry.find('='));
    if (Changes.count(Name) == 0) Env.push_back(Entry);
  }
  for (const auto& [Name, Value] : Changes)
    if (Value) Env.push_back(Name + "=" + *Value);
  return Env;
}

// An exit with 3 gives 3, an end by SIGTERM (15) gives 143 and one by SIGKILL (9) gives 137.
int Decode(int Status) {
  return WIFEXITED(Status) ? WEXITSTATUS(Status)
                           : (WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : -1);
}

}  // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& Argv, const TEnvChanges& Env,
                             const std::string& Output)
    : OutputFile(Output) {
  std::vector<std::string> EnvText = BuildEnv(Env);
  std::vector<char*> Args, Envp;
  for (const auto& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);
  // These pointers lead into EnvText, which must stay unchanged until posix_spawnp has returned.
  for (auto& E : EnvText) Envp.push_back(E.data());
  Envp.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: stderr copies what stdout is by then, the
  // output file. Both share one file offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
  const int Err = posix_spawnp(&Pid, Args[0], &Actions, nullptr, Args.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  // The error comes as the return value, not in errno. Since the constructor throws, the
  // destructor does not run and Stop never signals a Pid of -1.
  if (Err != 0) throw std::runtime_error("cannot start " + Argv[0] + ": " + std::strerror(Err));
}

TChildProcess::~TChildProcess() { Stop(); }

bool TChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds Timeout) {
  const auto Until = std::chrono::steady_clock::now() + Timeout;
  // The child is probed before the clock is looked at, so a Timeout of 0 still makes one probe,
  // which is what Running relies on. A waitpid error is recorded as -1 and ends the loop.
  while (!Code) {
    int Status = 0;
    const pid_t R = waitpid(Pid, &Status, WNOHANG);
    if (R == Pid)
      Code = Decode(Status);
    else if (R < 0)
      Code = -1;
    else if (std::chrono::steady_clock::now() >= Until)
      break;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Code;
}

int TChildProcess::Stop() {
  // After reaping, the system may give the pid to another process, which a signal would then hit.
  if (Code) return *Code;
  kill(Pid, SIGTERM);
  if (!Wait(std::chrono::seconds(5))) {
    kill(Pid, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  return Code.value_or(-1);
}

std::string TChildProcess::Output() const {
  try {
    return ReadFile(OutputFile);
  } catch (const std::exception&) {
    return "";
  }
}

TRunResult RunToEnd(const std::vector<std::string>& Argv, const TEnvChanges& Env,
                    std::chrono::seconds Timeout) {
  char Name[] = "/tmp/zelvio-run-XXXXXX";
  const int Fd = mkstemp(Name);
  if (Fd >= 0) close(Fd);
  TRunResult Result;
  {
    TChildProcess Child(Argv, Env, Name);
    const auto Code = Child.Wait(Timeout);
    // Taken before Stop, so a run that timed out reports -1 and not the 143 or 137 of its forced
    // end.
    Result.ExitCode = Code.value_or(-1);
    Child.Stop();
    Result.Output = Child.Output();
  }
  unlink(Name);
  return Result;
}

// The zeroed sin_port asks the system to pick a port, and getsockname tells which one it was.
int FreeLocalPort() {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof(A);
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 ||
      getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
    close(S);
    throw std::runtime_error("no free port");
  }
  close(S);
  return ntohs(A.sin_port);
}

bool WaitForListening(int Port, std::chrono::milliseconds Timeout, TChildProcess* Child) {
  const auto Until = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < Until) {
    // Each attempt gets a new socket, since one whose connect failed cannot be portably reused.
    const int S = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    const bool Ok = connect(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0;
    close(S);
    if (Ok) return true;
    if (Child != nullptr && !Child->Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace zelvio::test
