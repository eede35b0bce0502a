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
  const std::atomic<bool>* Stopping = &Queues->Stopping();
  return Queues->Queue(Key, [Work = std::move(Work), Stopping] { Work(Stopping); });
}

bool TJobSequence::Next() {
  for (;;) {
    const int K = NextIndex.fetch_add(1);
    if (K >= Count) {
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
    if (Destination.Kind != dkDefault)
      return QueueOn(Destination.Key(), [Self, K, Job](const std::atomic<bool>* Stopping) {
        Self->PrintJob(K, Job, Stopping);
      });
    // The default printer: which CUPS queue it is now, asked afresh for
    // every job; then the job prints in that queue's order.
    return QueueOn(Destination.Key(), [Self, K, Job](const std::atomic<bool>* Stopping) {
      std::string Queue;
      try {
        if (Self->Spooler == nullptr)
          throw std::runtime_error("Printing is not available: no print system");
        Queue = Self->Spooler->DefaultQueue(Stopping);
      } catch (const std::exception& E) {
        Self->Failed(K, E.what());
        if (Self->IsGroup) Self->Next();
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
  if (Stopping != nullptr && Stopping->load()) return;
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
  } catch (const std::exception& E) {
    Failed(K, E.what());
    if (!IsGroup) return;
  }
  // Done with its destination: the group's next job may start.
  Next();
}

}  // namespace zelvio
