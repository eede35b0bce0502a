#include "printjobs/JobSequence.h"

#include <cstdio>
#include <stdexcept>

#include "core/WorkQueue.h"
#include "printers/PrintSpooler.h"

namespace zelvio {

TJobSequence::TJobSequence(std::shared_ptr<TPrintJobRun> JobRun, bool Group, int Jobs, TGetJob Get,
                           TWorkQueue* PrintQueues, TPrintSpooler* PrintSpooler,
                           std::shared_ptr<void> Held)
    : Run(std::move(JobRun)),
      IsGroup(Group),
      Count(Jobs),
      GetJob(std::move(Get)),
      Queues(PrintQueues),
      Spooler(PrintSpooler),
      Keep(std::move(Held)) {}

void TJobSequence::Failed(int K, const std::string& Text) {
  // Cancelled by the page: the request ends with the cancellation once its
  // spooler jobs have ended; the rest of a group does not start.
  if (Run->CancelledByPage()) {
    Run->LoopEnded();
    return;
  }
  // The error reply is logged by the dispatcher.
  if (IsGroup) {
    char Prefix[32];
    std::snprintf(Prefix, sizeof(Prefix), "Job %d cancelled: ", K);
    Run->ReportError(Prefix + Text);
  } else {
    Run->ReportError("Job cancelled: " + Text);
    Run->Finish();
  }
}

bool TJobSequence::QueueOn(const std::string& Key,
                           std::function<void(const std::atomic<bool>*)> Work) {
  if (Queues == nullptr) return false;
  // The run's own flag: raised when its page cancels it and when the print
  // threads stop.
  const TWorkQueue::TCancelFlag& Flag = Run->CancelFlag();
  return Queues->Queue(
      Key, [Work = std::move(Work), Stopping = Flag.get()] { Work(Stopping); }, Flag);
}

bool TJobSequence::Next() {
  for (;;) {
    const int K = NextIndex.fetch_add(1);
    if (K >= Count || Run->CancelledByPage()) {
      Run->LoopEnded();
      return true;
    }
    std::shared_ptr<TClientPrintJobParser> Job;
    try {
      Job = GetJob(K);
    } catch (const std::exception& E) {
      Failed(K, E.what());
      if (!IsGroup) return true;
      continue;
    }
    const TPrintDestination Destination = Job->PrinterInfo().Destination();
    auto Self = shared_from_this();
    const auto Print = [Self, K, Job](const std::atomic<bool>* Stopping) {
      Self->PrintJob(K, Job, Stopping);
    };
    if (Destination.Kind != dkDefault) return QueueOn(Destination.Key(), Print);
    // The default printer: in line on the queue that was the default last
    // time (it prints on the default of the moment)...
    if (Spooler != nullptr)
      if (const std::string Known = Spooler->KnownDefaultQueue(); !Known.empty())
        return QueueOn(TPrintDestination{dkQueue, Known}.Key(), Print);
    // ... or, the first time, once CUPS has said which queue it is.
    return QueueOn(Destination.Key(), [Self, K, Job](const std::atomic<bool>* Stopping) {
      std::string Queue;
      try {
        if (Self->Spooler == nullptr)
          throw std::runtime_error("Printing is not available: no print system");
        Queue = Self->Spooler->DefaultQueue(Stopping);
      } catch (const std::exception& E) {
        Self->Failed(K, E.what());
        if (Self->IsGroup && !Self->Run->CancelledByPage()) Self->Next();
        return;
      }
      Self->QueueOn(
          TPrintDestination{dkQueue, Queue}.Key(),
          [Self, K, Job](const std::atomic<bool>* Stopping) { Self->PrintJob(K, Job, Stopping); });
    });
  }
}

void TJobSequence::PrintJob(int K, const std::shared_ptr<TClientPrintJobParser>& Job,
                            const std::atomic<bool>* Stopping) {
  if (Stopping != nullptr && Stopping->load()) {
    // The service stopping ends the request without a word; the page's
    // cancel ends it with the cancellation.
    if (Run->CancelledByPage()) Run->LoopEnded();
    return;
  }
  try {
    // Every job starts from its queue's defaults: a printer object of its
    // own, which knows nothing of the jobs before it.
    std::unique_ptr<TPrinter> Printer;
    if (Job->PrinterInfo().IsSpoolerTarget()) {
      if (Spooler == nullptr)
        throw std::runtime_error("Printing is not available: no print system");
      Printer = Spooler->NewJobPrinter(Stopping);
    } else {
      Printer = std::make_unique<TPrinter>();  // ports write the file as it is
    }
    Run->PrintFiles(*Job, K, *Printer, Stopping);
    if (Spooler != nullptr && Job->PrinterInfo().Destination().Kind == dkDefault)
      Spooler->RememberDefaultQueue(Printer->PrinterName());
  } catch (const std::exception& E) {
    Failed(K, E.what());
    if (!IsGroup || Run->CancelledByPage()) return;
  }
  // Done with its destination: the group's next job may start.
  Next();
}

}  // namespace zelvio
