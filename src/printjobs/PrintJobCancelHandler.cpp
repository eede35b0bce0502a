/*
 * Stops a running print request of the same page in two steps. Start first asks the request's run
 * to cancel, on the calling thread, and then hands the spooler jobs it got back to a print thread.
 * Each path ends the cancel request once, either directly or through the Answer callback.
 */
#include "printjobs/PrintJobCancelHandler.h"

#include <vector>

#include "core/WorkQueue.h"
#include "printjobs/PrintJobHandler.h"

namespace zelvio {

namespace {

// Cancellations wait in one line of their own on the print threads, beside
// the destinations.
const char* const CancelQueueKey = "cancel:";

}  // namespace

TPrintJobCancelHandler::TPrintJobCancelHandler(SubscriberManager& Manager, TRequestType RequestType,
                                               const std::string& ID,
                                               const nlohmann::ordered_json& Data)
    : TSubscriber(Manager, RequestType, ID, Data) {
  // A missing or non-string name leaves Target empty, which Start reports; the constructor itself
  // refuses nothing.
  if (Data.is_object())
    if (const auto Found = Data.find("request_id"); Found != Data.end() && Found->is_string())
      Target = Found->get<std::string>();
}

void TPrintJobCancelHandler::Start() {
  if (!Target) {
    ReportError("Error: A cancel request names its print request in \"request_id\".", rpClient);
    Finish();
    return;
  }
  const std::string Name = *Target;
  std::shared_ptr<TPrintJobRun> Run;
  // A request that names itself is not looked up, and the cast gives null for a request that is
  // not a package, so both end in the error below.
  if (Name != ID)
    if (auto* Package = dynamic_cast<TPackageHandler*>(Manager.FindRequest(Name)))
      Run = Package->JobRun();
  std::vector<uint32_t> Jobs;
  if (!Run || !Run->RequestCancel(Jobs)) {
    ReportError("Error: No print request \"" + Name + "\" of this page is in progress.", rpClient);
    Finish();
    return;
  }
  Run->EventLog().Info("Print job " + Run->Id() + " cancelled by its page");
  // Captures copies and the anchor, not this, because it may run after the handler has gone. An
  // empty Failure means success; other text completes the error sentence.
  const auto Answer = [Anchor = Manager.Anchor(), Id = ID, Name](const std::string& Failure) {
    Anchor->With([&](SubscriberManager& M) {
      if (Failure.empty()) {
        nlohmann::ordered_json Reply{{"result", "Print request cancelled"}};
        M.SendMessage(Id, Reply);
      } else {
        M.SendError(Id, "Error: The print request \"" + Name +
                            "\" was stopped, but CUPS did not cancel " + Failure);
      }
      M.Finish(Id);
    });
  };
  if (Jobs.empty()) {
    Answer({});
    return;
  }
  // The answer comes from the print thread, through the dispatcher if it
  // still exists; nothing of this handler goes along.
  if (Services.PrintQueue == nullptr ||
      !Services.PrintQueue->Queue(CancelQueueKey,
                                  [Run, Jobs, Answer] { Answer(Run->CancelSpoolerJobs(Jobs)); })) {
    // The run has already been told to stop here; just its spooler jobs could not be handed over.
    Answer("its spooler jobs: the service is stopping");
  }
}

}  // namespace zelvio
