#pragma once
// Running another program and waiting for it with a time-out. The program
// runs in a process group of its own, so that everything it starts can be
// ended with it. Declared here, implemented by the platform layer.
//
// Threads: any thread but the main thread (the call waits for the program).
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace zelvio {

struct TProcessResult {
  // False when the program could not be started (not found, not executable);
  // StartError then says why.
  bool Started = false;
  std::string StartError;
  // The program's exit code; -1 when it ended by a signal or was ended.
  int ExitCode = -1;
  // The time-out passed, or Stopping was set: the process group was ended.
  bool TimedOut = false;
  bool Stopped = false;
  // What it wrote on standard output and standard error (the first 64 KiB).
  std::string Output;
};

struct TProcessOptions {
  std::chrono::milliseconds Timeout{120000};
  // When set and it becomes true, the program is ended early (checked about
  // every 100 ms).
  const std::atomic<bool>* Stopping = nullptr;
  // NAME=value entries added to (or replacing those of) this process's
  // environment.
  std::vector<std::string> Environment;
};

// Runs Args[0] (looked up in PATH when it has no "/") with Args, standard
// input from /dev/null. Waits until it ends, or ends its whole process group
// (SIGKILL) when the time-out passes or Stopping is set; any process of the
// group still running after the program itself ended is ended too.
TProcessResult RunProcess(const std::vector<std::string>& Args, const TProcessOptions& Options);

// A program left running in a process group of its own (standard input,
// output and error on /dev/null) until End, which ends the whole group.
class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess() { End(); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // False with Error set when it cannot be started.
  bool Start(const std::vector<std::string>& Args, const TProcessOptions& Options,
             std::string& Error);
  // Whether the program is still running (it is reaped once it has ended).
  bool Running();
  // Ends the process group (SIGKILL) and reaps the program. Idempotent.
  void End();
  // The program's process id (and its group's); -1 when none runs.
  int Pid() const { return ChildPid; }

 private:
  int ChildPid = -1;
};

// Ends (SIGKILL) the processes of this user in process group Group whose
// command line contains Marker: what a program of an earlier run that
// ended without clean-up left running. Returns how many were ended.
int EndLeftoverProcesses(int Group, const std::string& Marker);

// An exclusive advisory lock on a file (created when missing, mode 0600),
// held by this object; released by the destructor. Locked() is false when
// another holder has it.
class TFileLock {
 public:
  explicit TFileLock(const std::string& FileName);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Locked() const { return Fd >= 0; }

 private:
  int Fd = -1;
};

}  // namespace zelvio
