#pragma once
// Helpers of the watcher tests: a recording log, a recorder of job statuses,
// and jobs made on the private CUPS server.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/EventLog.h"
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

inline bool WaitUntil(const std::function<bool()>& Done,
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

}  // namespace zelvio::test
