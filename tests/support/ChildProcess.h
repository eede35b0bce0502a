#pragma once
// A program run by a test in the background, with its own environment, its
// output collected in a file; stopped (SIGTERM, then SIGKILL) and waited
// for at the latest when the object goes.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvio::test {

// Environment changes: a value sets the variable, nullopt removes it.
using TEnvChanges = std::map<std::string, std::optional<std::string>>;

class TChildProcess {
 public:
  TChildProcess(const std::vector<std::string>& Argv, const TEnvChanges& Env,
                const std::string& OutputFile);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Running();
  // The exit code (128 + signal when killed); nullopt when it has not ended
  // within the time.
  std::optional<int> Wait(std::chrono::milliseconds Timeout);
  // SIGTERM, and SIGKILL when it has not ended within 5 s. The exit code.
  int Stop();
  std::string Output() const;
  pid_t ProcessId() const { return Pid; }

 private:
  pid_t Pid = -1;
  std::optional<int> Code;
  std::string OutputFile;
};

// Runs a program to its end (at most Timeout) and returns its exit code and
// output; a program still running then is killed (exit code -1).
struct TRunResult {
  int ExitCode = -1;
  std::string Output;
};
TRunResult RunToEnd(const std::vector<std::string>& Argv, const TEnvChanges& Env,
                    std::chrono::seconds Timeout = std::chrono::seconds(120));

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLocalPort();
// True once something accepts connections on 127.0.0.1:Port, false when
// Timeout passed or Child ended first.
bool WaitForListening(int Port, std::chrono::milliseconds Timeout, TChildProcess* Child = nullptr);

}  // namespace zelvio::test
