#pragma once
// Running another program and waiting for it with a time-out. The program
// runs in a process group of its own, so that everything it starts can be
// ended with it. It gets standard input, output and error and no other
// descriptor of this process. A small guard process (a copy of this one
// that runs no code but its wait) is the group's leader and the program's
// parent: when this process ends for any reason (a crash, a kill, the
// out-of-memory killer), the guard asks the group to end (SIGTERM) and
// ends it (SIGKILL) after the grace period. Declared here, implemented by
// the platform layer.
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
  // Time the program has to end after SIGTERM (TChildProcess::End, the
  // time-out, Stopping, this process ending) before its group is killed.
  std::chrono::milliseconds Grace{2000};
  // TChildProcess only: the program's descriptors 3 and 4 are pipes to this
  // process (it reads 3 and writes 4: ToProgram, FromProgram).
  bool Pipes = false;
  // The program runs in a user and a network namespace of its own: no
  // network but a loopback that is down, and a user id that is not 0 there
  // (the service's own outside). Start fails when the kernel refuses them.
  bool Isolated = false;
};

// Runs Args[0] (looked up in PATH when it has no "/") with Args, standard
// input from /dev/null. Waits until it ends, or ends its whole process group
// (SIGTERM, then SIGKILL after the grace period) when the time-out passes or
// Stopping is set; any process of the group still running after the
// program itself ended is killed.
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
  // Asks the process group to end (SIGTERM), waits up to the grace period
  // for the program, then kills the group (SIGKILL) and reaps it.
  // Idempotent.
  void End();
  // The process group's id (its guard's process id); -1 when none runs.
  int Pid() const { return ChildPid; }
  // With TProcessOptions::Pipes: this process's ends of the pipes (-1
  // otherwise); End closes them. Close-on-exec.
  int ToProgram() const { return ToFd; }
  int FromProgram() const { return FromFd; }

 private:
  int ChildPid = -1;
  int ToFd = -1, FromFd = -1;
  std::chrono::milliseconds Grace{2000};
  // TChildProcess only: the program's descriptors 3 and 4 are pipes to this
  // process (it reads 3 and writes 4: ToProgram, FromProgram).
  bool Pipes = false;
  // The program runs in a user and a network namespace of its own: no
  // network but a loopback that is down, and a user id that is not 0 there
  // (the service's own outside). Start fails when the kernel refuses them.
  bool Isolated = false;
};

// The processes of this user other than this one that have one command-line
// argument beginning with Prefix: each one's id and that argument.
struct TFoundProcess {
  int Pid = 0;
  std::string Argument;
};
std::vector<TFoundProcess> FindProcessesByArgument(const std::string& Prefix);

// Kills (SIGKILL) the processes Pids (what a program of an earlier run left
// running) and waits up to Wait until they are gone, so that what they held
// (a port, a lock) is free when it returns. Returns how many were ended.
int EndProcesses(const std::vector<int>& Pids, std::chrono::milliseconds Wait);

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
