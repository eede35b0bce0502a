#pragma once
// What a print job handler shares with its work on the print threads and
// with the print job watcher: the job files and the spooler jobs that print
// them, and the link back to the handler for as long as it lives.
//
// Threads and ownership:
// - The handler (main thread) creates the run and holds it; the print
//   threads' work items and the watcher's callbacks hold it too. The last of
//   them deletes the job files still on disk (those of jobs that had not
//   ended) and the emptied job folders.
// - PrintFiles runs on a print thread of the job's destination, with the
//   job's own printer object; one job of a run at a time.
// - OnJobStatus runs on the watcher's thread (and on a print thread while a
//   registration replays statuses the watcher already held).
// - Detach (the handler's destructor, main thread) cuts the link: once it
//   returns no call reaches the handler, and the run's watcher callbacks
//   are withdrawn. What decrypts protected files stays with the run.
// - RequestCancel (main thread) is the page cancelling its request: the
//   run's cancel flag stops the file loop and the current file's waits, and
//   the spooler jobs it created are cancelled (CancelSpoolerJobs, off the
//   main thread). The request then ends with the cancellation error and
//   its last message once every watched job has ended.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/EventLog.h"
#include "core/WorkQueue.h"
#include "messaging/Subscriber.h"
#include "printers/PrintJobStatus.h"
#include "printjobs/ClientPrintJobParser.h"
#include "printjobs/JobServices.h"

namespace zelvio {

class TPrinter;
class TPrintJobsWatcher;
class TPrintSpooler;
class TRendererPool;

// What a request cancelled by its page ends with.
inline constexpr const char* PrintRequestCancelledText =
    "The print request was cancelled by its page.";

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

  // A print thread of the job's destination. Extracts every file of Job in
  // order and hands each to the job's target as one request, printed with
  // Printer (the job's own printer object); watches the spooler jobs CUPS
  // created for it. A file written to a port or a network printer is done
  // when its last byte is. Throws the first failure. Cancelled (may be
  // null) makes it stop between files and long waits give up.
  void PrintFiles(TClientPrintJobParser& Job, int ClientJobIndex, TPrinter& Printer,
                  const std::atomic<bool>* Cancelled);
  // Any thread. The last job has been done with its destination (or has
  // failed): the request is done once every watched job has ended, at once
  // when none is left.
  void LoopEnded();

  // The flag that the run's work on the print threads passes to its waits:
  // raised by RequestCancel, and by the print threads' Stop.
  const TWorkQueue::TCancelFlag& CancelFlag() const { return Cancel; }
  bool CancelledByPage() const { return PageCancelled.load(); }
  // Main thread. The page cancels the request: false when it has ended
  // already. Jobs: the spooler jobs created so far, to be cancelled
  // (those created from now on are cancelled by the print thread).
  bool RequestCancel(std::vector<uint32_t>& Jobs);
  // Not the main thread. Cancels spooler jobs of this run; the first
  // failure's text, or empty.
  std::string CancelSpoolerJobs(const std::vector<uint32_t>& Jobs);

  // Any thread. Through the handler while it lives.
  void ReportError(const std::string& Text);
  void Finish();
  void SendMessage(nlohmann::ordered_json& Data, bool Last);
  // Any thread. The log of the request.
  TEventLog& EventLog() { return Log; }
  const std::string& Id() const { return RequestId; }

 private:
  struct TWatched {
    int ClientJobIndex = 0;
    std::string Path;
    std::string LastStatus;  // the last status sent, as JSON text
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
  void SendDone();

  const bool IsGroup;
  const std::string RequestId;
  TPrintJobsWatcher* const Watcher;
  TPrintSpooler* const Spooler;
  // Where the job's documents are drawn (null: drawn kinds cannot print).
  TRendererPool* const Renderers;
  // The main thread, the user interface and the converters its files use.
  const TJobServices JobServices;
  TEventLog& Log;
  // The device paths the settings allow the port targets.
  const std::vector<std::string> ExtraDevicePaths;
  // The administrator's policy on features (may be unset).
  const std::function<std::string(const std::string&)> FeatureOff;
  // Opens the passwords of protected files, also once the page has gone.
  const SubscriberManager::TDecryptor Decryptor;

  std::shared_mutex LinkLock;
  TSubscriber* Handler;

  // Guards what follows.
  std::mutex Lock;
  std::map<uint32_t, TWatched> Watched;
  std::vector<std::string> Files;    // every job file written, until deleted
  std::vector<std::string> Folders;  // job folders of ZIP jobs
  bool LoopOver = false;
  bool DoneSent = false;

  const TWorkQueue::TCancelFlag Cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> PageCancelled{false};
};

}  // namespace zelvio
