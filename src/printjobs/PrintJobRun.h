#pragma once
// What a print job handler shares with its work on the print thread and
// with the print job watcher: the job files and the spooler jobs that print
// them, and the link back to the handler for as long as it lives.
//
// Threads and ownership:
// - The handler (main thread) creates the run and holds it; the print
//   thread's work item and the watcher's callbacks hold it too. The last of
//   them deletes the job files still on disk (those of jobs that were not
//   watched or had not ended) and the emptied job folders.
// - PrintFiles runs on the print thread, which owns the printer object.
// - OnJobStatus runs on the watcher's thread (and on the print thread while
//   a registration replays statuses the watcher already held).
// - Detach (the handler's destructor, main thread) cuts the link: once it
//   returns no call reaches the handler, and the run's watcher callbacks
//   are withdrawn.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/EventLog.h"
#include "messaging/Subscriber.h"
#include "printers/PrintJobStatus.h"
#include "printjobs/ClientPrintJobParser.h"

namespace zelvio {

class TPrintJobsWatcher;

class TPrintJobRun : public std::enable_shared_from_this<TPrintJobRun> {
 public:
  // Group: statuses and messages carry "client_job_index", and the last
  // message is "ClientPrintJobGroup done".
  TPrintJobRun(TSubscriber& Handler, bool Group);
  ~TPrintJobRun();
  TPrintJobRun(const TPrintJobRun&) = delete;
  TPrintJobRun& operator=(const TPrintJobRun&) = delete;

  // Main thread, from the handler's destructor.
  void Detach();

  // Print thread. Extracts and prints every file of Job in order and
  // watches the spooler job of each; throws the first failure. Cancelled
  // (may be null) makes it stop between files and long waits give up.
  void PrintFiles(TClientPrintJobParser& Job, int ClientJobIndex,
                  const std::atomic<bool>* Cancelled);
  // Print thread. The file loop is over: if every watched job has already
  // ended, the request is done.
  void LoopEnded();

  // Any thread. Through the handler while it lives.
  void ReportError(const std::string& Text);
  void Finish();
  void SendMessage(nlohmann::ordered_json& Data, bool Last);

 private:
  struct TWatched {
    int ClientJobIndex = 0;
    std::string Path;
  };
  template <class F>
  bool WithHandler(F&& Fn) {
    std::shared_lock Guard(LinkLock);
    if (Handler == nullptr) return false;
    Fn(*Handler);
    return true;
  }
  bool Linked();
  void OnJobStatus(uint32_t JobId, const TPrintJobStatus& Status, bool Final);
  std::string Decrypt(const std::string& Encrypted);

  const bool IsGroup;
  const std::string RequestId;
  TPrintJobsWatcher* const Watcher;
  TEventLog& Log;
  // The device paths the settings allow the port targets.
  const std::vector<std::string> ExtraDevicePaths;

  std::shared_mutex LinkLock;
  TSubscriber* Handler;

  // Guards what follows.
  std::mutex Lock;
  std::map<uint32_t, TWatched> Watched;
  std::vector<std::string> Files;    // every job file written, until deleted
  std::vector<std::string> Folders;  // job folders of ZIP jobs
  bool LoopOver = false;
  bool AnyWatched = false;
  bool DoneSent = false;
};

}  // namespace zelvio
