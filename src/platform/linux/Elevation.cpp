#include "core/Elevation.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/EventLog.h"
#include "core/KorUtils.h"

namespace zelvio {

bool IsUserAdmin() { return geteuid() == 0; }

// An unreadable link gives an empty string, not an exception.
std::string RunningExecutable() {
  std::error_code Ec;
  const auto Exe = std::filesystem::read_symlink("/proc/self/exe", Ec);
  return Ec ? std::string() : Exe.string();
}

// Blocks until the elevated program ends. Arguments is split at white space without any quoting,
// so a single argument cannot contain a space. Reason may be null and is written only on failure.
bool RunElevated(const std::string& Program, const std::string& Arguments, std::string* Reason) {
  std::vector<std::string> Argv{"pkexec", Program};
  std::istringstream Words(Arguments);
  for (std::string W; Words >> W;) Argv.push_back(W);
  auto Fail = [&](const std::string& Why) {
    ProcessLog().Warning(Program + " (elevated): " + Why);
    if (Reason != nullptr) *Reason = Why;
    return false;
  };
  // pkexec asks for the password on our terminal; the copy's errors are
  // collected from its standard error.
  const TCommandResult R = RunCommand(Argv, std::nullopt, cpStandardError);
  if (!R.Started) return Fail("pkexec could not be started (package pkexec)");
  if (R.ExitCode == 0) return true;
  // pkexec answers 126 when the user dismissed the dialog and 127 when
  // authorisation failed; any other code is the program's own.
  if (R.ExitCode == 126 || R.ExitCode == 127) return Fail("Administrator rights were not granted.");
  // The copy's last non-empty line says why; the prefix the -c option adds
  // is the caller's to add.
  std::string Last;
  std::istringstream Lines(R.Output);
  for (std::string Line; std::getline(Lines, Line);)
    if (!Trim(Line).empty()) Last = Trim(Line);
  const std::string Prefix = "Error while trying to install certificates: ";
  // Searching backwards from position 0 tests the start of the line only.
  if (Last.rfind(Prefix, 0) == 0) Last.erase(0, Prefix.size());
  return Fail(Last.empty() ? "the elevated copy ended with exit code " + std::to_string(R.ExitCode)
                           : Last);
}

// The root check comes first, so PKEXEC_UID counts for nothing in a process without root rights.
std::optional<TInvokingUser> InvokingUser() {
  if (geteuid() != 0) return std::nullopt;
  const char* Text = std::getenv("PKEXEC_UID");
  if (Text == nullptr || *Text == '\0') return std::nullopt;
  char* End = nullptr;
  const unsigned long Uid = std::strtoul(Text, &End, 10);
  // Text such as "1000x" stops the conversion early and is refused; 0 would be root itself, not a
  // person to hand files to.
  if (*End != '\0' || Uid == 0) return std::nullopt;
  struct passwd Pw {};
  struct passwd* Found = nullptr;
  std::vector<char> Buf(16384);
  // An unknown user is a success with Found left null, so both are tested. The strings of the
  // entry live in Buf, and the result must copy them before Buf goes.
  if (getpwuid_r(static_cast<uid_t>(Uid), &Pw, Buf.data(), Buf.size(), &Found) != 0 ||
      Found == nullptr)
    return std::nullopt;
  return TInvokingUser{Found->pw_uid, Found->pw_gid, Found->pw_dir};
}

// Has to run before anything derives a path from HOME, as DefaultTrustTargets does.
void PrepareElevatedEnvironment() {
  if (const auto User = InvokingUser()) {
    setenv("HOME", User->Home.c_str(), 1);
    // pkexec drops XDG_DATA_HOME; the data folder falls back to HOME's.
    unsetenv("XDG_DATA_HOME");
  }
}

void OwnToInvokingUser(const std::string& Path) {
  const auto User = InvokingUser();
  if (!User) return;
  // lchown changes a symbolic link itself, not the file it points to.
  if (lchown(Path.c_str(), User->Uid, User->Gid) != 0)
    ProcessLog().Warning("Unable to give \"" + Path + "\" to user " + std::to_string(User->Uid) +
                         ": " + std::strerror(errno));
}

// The missing folders are noted before they are created, because afterwards they look like those
// that were there. If only /home/a exists, /home/a/.pki/nssdb hands over .pki and nssdb and leaves
// /home/a as it is.
void ForceUserDirectories(const std::string& Path) {
  // The folders that do not exist yet, outermost first.
  std::vector<std::string> Missing;
  std::filesystem::path P = std::filesystem::path(Path).lexically_normal();
  // A trailing slash leaves an empty last part, which would list the same folder twice.
  if (!P.has_filename()) P = P.parent_path();
  std::error_code Ec;
  for (; !P.empty() && !std::filesystem::exists(P, Ec); P = P.parent_path()) {
    Missing.insert(Missing.begin(), P.string());
    // The root folder is its own parent; without this the loop might not end.
    if (P == P.parent_path()) break;
  }
  ForceDirectories(Path);
  for (const auto& Folder : Missing) OwnToInvokingUser(Folder);
}

TCommandResult RunCommand(const std::vector<std::string>& Argv,
                          const std::optional<TInvokingUser>& AsUser, TCapture Capture) {
  TCommandResult Result;
  if (Argv.empty()) return Result;
  std::vector<char*> Args;
  for (const auto& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);
  // Everything the child needs is prepared here: after fork only system
  // calls are made (other threads may hold the allocator's lock).
  std::vector<std::string> EnvText;
  for (char** E = environ; *E != nullptr; ++E)
    if (!AsUser || std::strncmp(*E, "HOME=", 5) != 0) EnvText.emplace_back(*E);
  if (AsUser) EnvText.push_back("HOME=" + AsUser->Home);
  std::vector<char*> Env;
  for (auto& E : EnvText) Env.push_back(E.data());
  Env.push_back(nullptr);

  int Out[2];
  int Status[2];  // carries errno when exec fails; closed by a successful exec
  if (pipe2(Out, O_CLOEXEC) != 0) return Result;
  if (pipe2(Status, O_CLOEXEC) != 0) {
    close(Out[0]);
    close(Out[1]);
    return Result;
  }
  const pid_t Pid = fork();
  if (Pid == 0) {
    if (Capture == cpAll) {
      dup2(Out[1], STDOUT_FILENO);
      dup2(Out[1], STDERR_FILENO);
      const int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (Null >= 0) dup2(Null, STDIN_FILENO);
    } else if (Capture == cpStandardError) {
      dup2(Out[1], STDERR_FILENO);
    }
    // The program gets its standard descriptors and nothing else of ours
    // (the listening sockets among them); Status stays open until the exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int Err = 0;
    if (AsUser &&
        (setgroups(0, nullptr) != 0 || setgid(AsUser->Gid) != 0 || setuid(AsUser->Uid) != 0))
      Err = errno;
    if (Err == 0) {
      execvpe(Args[0], Args.data(), Env.data());
      Err = errno;
    }
    (void)!write(Status[1], &Err, sizeof(Err));
    _exit(127);
  }
  close(Out[1]);
  close(Status[1]);
  if (Pid < 0) {
    close(Out[0]);
    close(Status[0]);
    return Result;
  }
  char Buf[4096];
  for (;;) {
    const ssize_t N = read(Out[0], Buf, sizeof(Buf));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Result.Output.append(Buf, static_cast<size_t>(N));
    if (Capture == cpStandardError) (void)!write(STDERR_FILENO, Buf, static_cast<size_t>(N));
  }
  close(Out[0]);
  int ExecErr = 0;
  const ssize_t Got = read(Status[0], &ExecErr, sizeof(ExecErr));
  close(Status[0]);
  int WaitStatus = 0;
  while (waitpid(Pid, &WaitStatus, 0) < 0 && errno == EINTR) {
  }
  Result.Started = Got != static_cast<ssize_t>(sizeof(ExecErr));
  Result.ExitCode = WIFEXITED(WaitStatus)     ? WEXITSTATUS(WaitStatus)
                    : WIFSIGNALED(WaitStatus) ? 128 + WTERMSIG(WaitStatus)
                                              : -1;
  return Result;
}

}  // namespace zelvio
