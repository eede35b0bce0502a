#pragma once
// Administrator rights on Linux: an effective user id of 0, obtained for a
// copy of the program through pkexec. A copy started by pkexec works for the
// user who asked for it (PKEXEC_UID): that user's home, files owned by that
// user.
// Declared here, defined in the platform layer (platform/linux/Elevation.cpp).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvio {

// True when the process runs with effective user id 0.
bool IsUserAdmin();

// Runs Program with Arguments (split at blanks) through pkexec and waits
// until it ends. True only when the elevated copy ended with exit code 0.
// Otherwise Reason (if given) receives why: pkexec could not be started,
// authorisation was refused, or the last lines the copy wrote on standard
// error (which also reach this process's standard error).
bool RunElevated(const std::string& Program, const std::string& Arguments,
                 std::string* Reason = nullptr);

// The path of the running executable.
std::string RunningExecutable();

struct TInvokingUser {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Home;
};

// The user for whom an elevated copy works: set when the process is root and
// was started by pkexec for another user; empty otherwise.
std::optional<TInvokingUser> InvokingUser();

// In a copy started by pkexec: HOME becomes the invoking user's home (pkexec
// resets it to root's), so that the user's settings, data folder and
// browser database are the ones worked on. Call first thing at start.
void PrepareElevatedEnvironment();

// Gives a file or folder that an elevated copy made to the invoking user;
// nothing otherwise. Errors are logged, not raised.
void OwnToInvokingUser(const std::string& Path);

// ForceDirectories that also gives every folder it creates to the invoking
// user.
void ForceUserDirectories(const std::string& Path);

struct TCommandResult {
  bool Started = false;  // false: the program could not be run at all
  int ExitCode = -1;     // the exit status, or 128 + signal
  std::string Output;    // standard output and standard error together
};

// Runs a program (looked up in PATH) with the given arguments, no shell, and
// waits for it. With AsUser, the program runs as that user (HOME set to
// theirs). Without Capture the program shares this process's terminal.
// With cpStandardError only standard error is collected (and copied to
// ours); standard input and output stay this process's (a password prompt
// still reaches the terminal).
enum TCapture { cpNone, cpAll, cpStandardError };
TCommandResult RunCommand(const std::vector<std::string>& Argv,
                          const std::optional<TInvokingUser>& AsUser, TCapture Capture);
inline TCommandResult RunCommand(const std::vector<std::string>& Argv,
                                 const std::optional<TInvokingUser>& AsUser = std::nullopt,
                                 bool Capture = true) {
  return RunCommand(Argv, AsUser, Capture ? cpAll : cpNone);
}

}  // namespace zelvio
