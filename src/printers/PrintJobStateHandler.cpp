#include "printers/PrintJobStateHandler.h"

#include "core/JsonNumbers.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrintSpooler.h"

namespace zelvio {

namespace {

const char* const BadData =
    "Error: A print job state request needs \"printer_name\" (a queue's name) and \"job_id\" (a "
    "spooler job id from 1).";

}  // namespace

std::string TPrintJobStateHandler::NotFoundText(uint32_t JobId, const std::string& Printer) {
  return "Error: No print job " + std::to_string(JobId) + " of this user on printer \"" + Printer +
         "\".";
}

TPrintJobStateHandler::TPrintJobStateHandler(SubscriberManager& Manager, TRequestType RequestType,
                                             const std::string& ID,
                                             const nlohmann::ordered_json& Data)
    : TSubscriber(Manager, RequestType, ID, Data) {
  const auto Name = Data.is_object() ? Data.find("printer_name") : Data.end();
  const auto Job = Data.is_object() ? Data.find("job_id") : Data.end();
  const std::optional<int64_t> Id = Job != Data.end() ? JsonWholeNumber(*Job) : std::nullopt;
  if (Name == Data.end() || !Name->is_string() || Name->get_ref<const std::string&>().empty() ||
      !Id || *Id < 1 || *Id > INT32_MAX) {
    DataError = BadData;
    return;
  }
  Printer = Name->get<std::string>();
  JobId = static_cast<uint32_t>(*Id);
  Watcher = Services.Find<TPrintJobsWatcher>();
  if (const auto* Spooler = Services.Find<TPrintSpooler>()) UserName = Spooler->UserName();
}

TPrintJobStateHandler::~TPrintJobStateHandler() {
  {
    std::lock_guard Guard(Shared->Lock);
    Shared->Stopping = true;
  }
  Shared->Changed.notify_all();
  if (Thread.joinable()) Thread.join();
}

void TPrintJobStateHandler::Start() {
  if (!DataError.empty() || Watcher == nullptr || UserName.empty()) {
    // Without the watcher or a user to compare with, no job can be shown.
    ReportError(DataError.empty() ? NotFoundText(JobId, Printer) : DataError, rpClient);
    Finish();
    return;
  }
  // The cached status comes at once; a job the watcher has not seen is read
  // from the print system after its next read of events.
  Watcher->LookUpJob(JobId, [Box = Shared](TLookup Result, const TPrintJobStatus& Status) {
    {
      std::lock_guard Guard(Box->Lock);
      Box->Result = Result;
      Box->Status = Status;
    }
    Box->Changed.notify_all();
  });
  Thread = std::thread([this] { Answer(); });
}

void TPrintJobStateHandler::Answer() {
  std::optional<TLookup> Result;
  TPrintJobStatus Status;
  {
    std::unique_lock Guard(Shared->Lock);
    Shared->Changed.wait_for(Guard, AnswerTimeout,
                             [this] { return Shared->Stopping || Shared->Result.has_value(); });
    if (Shared->Stopping) return;
    Result = Shared->Result;
    Status = Shared->Status;
  }
  if (!Result || *Result == TLookup::lkFailed) {
    ReportError("Error: The print server did not tell the state of print job " +
                    std::to_string(JobId) + " on printer \"" + Printer + "\" in time.",
                rpClient);
    Finish();
    return;
  }
  // Only this user's job on the queue the page names: another user's jobs
  // and a job the print system does not know look alike to the page.
  const bool Mine = *Result == TLookup::lkFound && Status.PrinterName.HasValue() &&
                    Status.PrinterName.Value() == Printer && Status.UserName.HasValue() &&
                    Status.UserName.Value() == UserName;
  if (!Mine) {
    ReportError(NotFoundText(JobId, Printer), rpClient);
    Finish();
    return;
  }
  nlohmann::ordered_json Reply = PrintJobStatusToJSON(Status);
  SendMessage(Reply, true);
}

void RegisterPrintJobStateHandler(THandlerRegistry& Registry) {
  Registry.RegisterRequest<TPrintJobStateHandler>(rtPrintJobState, "print_job_state", bgLists);
}

}  // namespace zelvio
