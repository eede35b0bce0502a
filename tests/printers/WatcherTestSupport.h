#pragma once
// Helpers of the watcher tests: a recording log, a recorder of job statuses,
// and jobs made on the private CUPS server.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/EventLog.h"
#include "printers/PrintJobsWatcher.h"
#include "support/TempDir.h"

namespace zelvio::test {

class TWatcherLog : public TEventLog {
 public:
  void Write(TEventType, const std::string& Text) override {
    std::lock_guard Guard(Lock);
    Entries.push_back(Text);
  }
  bool Contains(const std::string& Part) {
    std::lock_guard Guard(Lock);
    for (const auto& E : Entries)
      if (E.find(Part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex Lock;
  std::vector<std::string> Entries;
};

// Every call a callback got, in order.
class TStatusRecorder {
 public:
  struct TCall {
    uint32_t JobId;
    nlohmann::ordered_json Status;
    bool Final;
    std::chrono::steady_clock::time_point When;
  };

  TPrintJobStatusEvent Event() {
    return {this, [this](uint32_t JobId, const TPrintJobStatus& S, bool Final) {
              std::lock_guard Guard(Lock);
              Calls.push_back(
                  {JobId, PrintJobStatusToJSON(S), Final, std::chrono::steady_clock::now()});
              Changed.notify_all();
            }};
  }
  // Waits for a final call; false on time-out.
  bool WaitFinal(std::chrono::milliseconds Timeout = std::chrono::seconds(20)) {
    std::unique_lock Guard(Lock);
    return Changed.wait_for(Guard, Timeout, [this] {
      for (const auto& C : Calls)
        if (C.Final) return true;
      return false;
    });
  }
  bool WaitCount(size_t N, std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    std::unique_lock Guard(Lock);
    return Changed.wait_for(Guard, Timeout, [&] { return Calls.size() >= N; });
  }
  std::vector<TCall> Snapshot() {
    std::lock_guard Guard(Lock);
    return Calls;
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TCall> Calls;
};

inline bool WaitFor(const std::function<bool()>& Done,
                    std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
  const auto Until = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Prints a short text file on Queue under Title; returns the job id (0 on failure).
inline int PrintText(const std::string& Queue, const std::string& Title) {
  TTempDir Dir;
  WriteFile(Dir / "page.txt", "Zelvio watcher test\n");
  return cupsPrintFile2(CUPS_HTTP_DEFAULT, Queue.c_str(), (Dir / "page.txt").c_str(), Title.c_str(),
                        0, nullptr);
}

// Prints raw bytes on a raw queue (completes at once).
inline int PrintRaw(const std::string& Queue, const std::string& Title) {
  TTempDir Dir;
  WriteFile(Dir / "data.bin", "RAW\n");
  cups_option_t* Options = nullptr;
  int Count = cupsAddOption("raw", "true", 0, &Options);
  int Id = cupsPrintFile2(CUPS_HTTP_DEFAULT, Queue.c_str(), (Dir / "data.bin").c_str(),
                          Title.c_str(), Count, Options);
  cupsFreeOptions(Count, Options);
  return Id;
}

// A job held in the queue (no document yet, held) until cancelled.
inline int CreateHeldJob(const std::string& Queue, const std::string& Title) {
  cups_option_t* Options = nullptr;
  int Count = cupsAddOption("job-hold-until", "indefinite", 0, &Options);
  int Id = cupsCreateJob(CUPS_HTTP_DEFAULT, Queue.c_str(), Title.c_str(), Count, Options);
  cupsFreeOptions(Count, Options);
  return Id;
}

// A second private CUPS server of its own (the rig script in another folder),
// for tests that add and delete queues or stop the server: the shared rig
// stays as the other tests expect it. Points this process's CUPS clients
// (threads started later, command-line tools, and the calling thread) at it.
class TPrivateRig {
 public:
  TPrivateRig() : Dir("/tmp/zw-" + std::to_string(getpid())) {
    Script = std::string(ZELVIO_SOURCE_DIR) + "/scripts/cups-rig.sh";
    // A second try after a failed start: a port taken between its choice
    // and the bind, or a slow start on a loaded machine.
    for (int Try = 0; Try < 2 && !Started; ++Try) {
      if (Try > 0) std::system(("bash " + Script + " stop " + Dir + " >/dev/null 2>&1").c_str());
      Started = std::system(("bash " + Script + " start " + Dir + " >/dev/null 2>&1").c_str()) == 0;
    }
    if (!Started) return;
    Server.emplace("CUPS_SERVER", Socket().c_str());
    cupsSetServer(Socket().c_str());
    std::ifstream Env(Dir + "/rig.env");
    std::string Line;
    while (std::getline(Env, Line))
      if (Line.rfind("ZELVIO_RIG_RAW=", 0) == 0)
        RawQueue = Line.substr(15);
      else if (Line.rfind("ZELVIO_RIG_RAW_DEVICE=", 0) == 0)
        RawDevice = Line.substr(22);
  }
  ~TPrivateRig() {
    cupsSetServer(nullptr);
    Server.reset();
    std::system(("bash " + Script + " stop " + Dir + " >/dev/null 2>&1").c_str());
  }
  bool Ok() const { return Started; }
  std::string Socket() const { return Dir + "/cups.sock"; }
  const std::string& Raw() const { return RawQueue; }
  std::string Office() const { return "Zelvio_Office"; }
  std::string Basic() const { return "Zelvio_Basic"; }
  // A value of the server's environment file (ZELVIO_RIG_OFFICE_URI, ...).
  std::string Value(const std::string& Name) const {
    std::ifstream Env(Dir + "/rig.env");
    std::string Line;
    while (std::getline(Env, Line))
      if (Line.rfind(Name + "=", 0) == 0) return Line.substr(Name.size() + 1);
    return {};
  }
  // Runs a CUPS tool against this server; returns its exit code.
  int Run(const std::string& CommandLine) const {
    const std::string Full =
        "PATH=\"$PATH:/usr/sbin\" CUPS_SERVER=" + Socket() + " " + CommandLine + " >/dev/null 2>&1";
    const int Status = std::system(Full.c_str());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  // The process id of the server (0 when unknown).
  int ServerPid() const {
    std::ifstream Pid(Dir + "/run/cupsd.pid");
    int Id = 0;
    Pid >> Id;
    return Id;
  }
  // Kills the server at once (as a crash would) and starts it again, with
  // extra lines in its configuration.
  void KillServer() const {
    std::ifstream Pid(Dir + "/run/cupsd.pid");
    int Id = 0;
    Pid >> Id;
    if (Id > 0) kill(Id, SIGKILL);
    // Gone when its socket no longer answers.
    for (int I = 0; I < 100 && Run("lpstat -r | grep -q 'is running'") == 0; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void StartServer(const std::string& ExtraConfig = "") const {
    if (!ExtraConfig.empty()) {
      std::ofstream Conf(Dir + "/conf/cupsd.conf", std::ios::app);
      Conf << ExtraConfig << "\n";
    }
    std::system(("cd " + Dir + " && PATH=\"$PATH:/usr/sbin\" setsid cupsd -f -c " + Dir +
                 "/conf/cupsd.conf -s " + Dir + "/conf/cups-files.conf </dev/null >" + Dir +
                 "/run/cupsd.log 2>&1 & echo $! >" + Dir + "/run/cupsd.pid")
                    .c_str());
    // Up to 30 s: a loaded machine (a parallel build) starts cupsd slowly.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Run("lpstat -r | grep -q 'is running'") != 0 && std::chrono::steady_clock::now() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // CUPS saves its queues a while after a change: a killed server may
    // have lost the raw queue.
    if (Run("lpstat -p " + RawQueue) != 0)
      Run("lpadmin -p " + RawQueue + " -E -v " + RawDevice + " -m raw");
  }

 private:
  std::string Dir, Script, RawQueue, RawDevice;
  bool Started = false;
  std::optional<TScopedEnv> Server;
};

}  // namespace zelvio::test
