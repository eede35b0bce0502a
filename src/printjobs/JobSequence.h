#pragma once
// The jobs of one print request (one job, or a group's jobs in order) on
// their way through the print threads: each job goes to the queue of its
// destination (TWorkQueue key), gets a fresh printer object there and
// prints its files; the next job of a group is queued when the one before
// it is done with its destination. A job to the default printer first
// learns which CUPS queue that is (on a queue of its own, since the print
// server may not answer), then prints in that queue's order.
//
// Threads: Next may be called on any thread (the main thread for the first
// job, a print thread afterwards). The sequence holds everything its jobs
// use, so it outlives its handler when the page goes.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "printjobs/ClientPrintJobParser.h"
#include "printjobs/PrintJobRun.h"

namespace zelvio {

class TPrintSpooler;
class TWorkQueue;

class TJobSequence : public std::enable_shared_from_this<TJobSequence> {
 public:
  // Job K of Count (throws the package's error when it cannot be read).
  using TGetJob = std::function<std::shared_ptr<TClientPrintJobParser>(int K)>;
  // Group: a failed job is reported with its index and the next one goes
  // on; otherwise the failure ends the request. Keep: held for the jobs
  // (the payload they read).
  TJobSequence(std::shared_ptr<TPrintJobRun> Run, bool Group, int Count, TGetJob GetJob,
               TWorkQueue* Queues, TPrintSpooler* Spooler, std::shared_ptr<void> Keep);

  // Queues the next job; ends the request when none is left. False when
  // the print threads have stopped (the request then ends without a word:
  // the service is going).
  bool Next();

 private:
  void Failed(int K, const std::string& Text);
  bool QueueOn(const std::string& Key, std::function<void(const std::atomic<bool>*)> Work);
  void PrintJob(int K, const std::shared_ptr<TClientPrintJobParser>& Job,
                const std::atomic<bool>* Stopping);

  const std::shared_ptr<TPrintJobRun> Run;
  const bool IsGroup;
  const int Count;
  const TGetJob GetJob;
  TWorkQueue* const Queues;
  TPrintSpooler* const Spooler;
  const std::shared_ptr<void> Keep;
  std::atomic<int> NextIndex{0};
};

}  // namespace zelvio
