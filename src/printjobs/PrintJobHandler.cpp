/*
 * Receives print packages, single or grouped, and starts their jobs. The base constructor keeps
 * the payload, the derived constructor parses it through Parse, and Start either reports the
 * stored error or hands run, parser and payload to a job sequence. The sequence holds shared
 * pointers, so printing does not depend on the handler staying alive.
 */
#include "printjobs/PrintJobHandler.h"

#include <cstdio>

#include "core/WorkQueue.h"
#include "messaging/HandlerServices.h"
#include "printers/PrintSpooler.h"
#include "printjobs/JobSequence.h"
#include "printjobs/PrintJobCancelHandler.h"
#include "printjobs/PrintLimits.h"

namespace zelvio {

namespace {

// Falls back to the default limits when no TPrintLimits service is registered.
TPrintLimits LimitsOf(const THandlerServices& Services) {
  const TPrintLimits* Limits = Services.Find<TPrintLimits>();
  return Limits != nullptr ? *Limits : TPrintLimits{};
}

}  // namespace

TPackageHandler::TPackageHandler(SubscriberManager& Manager, TRequestType RequestType,
                                 const std::string& ID, TStream& Stream, bool Group)
    : TSubscriber(Manager, RequestType, ID, Stream),
      Run(std::make_shared<TPrintJobRun>(*this, Group)),
      IsGroup(Group) {
  // A constructor failure is stored rather than thrown, so that Start can answer the page with it.
  try {
    Payload = std::make_shared<TKeptPayload>(Stream);
  } catch (const std::exception& E) {
    ParseError = std::string("The package could not be read: ") + E.what();
  }
}

void TPackageHandler::Parse(const std::function<void(TStream& Kept)>& Reader) {
  // Without a payload ParseError already holds the read failure, which stays the reported one.
  if (!Payload) return;
  try {
    Reader(Payload->Stream());
  } catch (const std::exception& E) {
    ParseError = E.what();
    // Start takes an empty ParseError for success, so an exception without text needs a message of
    // its own.
    if (ParseError.empty()) ParseError = "Invalid ClientPrintJob";
  }
}

// The run was given a reference to this handler and is shared with the sequence, so it may outlive
// the handler and must be detached first.
TPackageHandler::~TPackageHandler() { Run->Detach(); }

void TPackageHandler::Start() {
  // Returning here also keeps JobCount and JobGetter from being used after a failed parse, when
  // the parser may be null.
  if (!ParseError.empty()) {
    ReportError(ParseError, rpBoth);
    Finish();
    return;
  }
  nlohmann::ordered_json Started{{"result", "Parsing OK. Starting printing"}};
  SendMessage(Started, false);
  auto Sequence =
      std::make_shared<TJobSequence>(Run, IsGroup, JobCount(), JobGetter(), Services.PrintQueue,
                                     Services.Find<TPrintSpooler>(), Payload);
  // The first job is queued now; each job queues the next when it is done.
  // Ending the request may release this handler: nothing follows.
  if (!Sequence->Next()) {
    ReportError("Job cancelled: Printing is not available: the service is stopping", rpBoth);
    Finish();
  }
}

TPrintJobHandler::TPrintJobHandler(SubscriberManager& Manager, TRequestType RequestType,
                                   const std::string& ID, TStream& Stream)
    : TPackageHandler(Manager, RequestType, ID, Stream, false) {
  Parse([this](TStream& Kept) {
    Parser = std::make_shared<TClientPrintJobParser>(Kept, LimitsOf(Services));
  });
}

std::function<std::shared_ptr<TClientPrintJobParser>(int K)> TPrintJobHandler::JobGetter() {
  // The getter holds its own reference to the parser, not to the handler; a single job ignores the
  // index.
  return [Parser = Parser](int) { return Parser; };
}

TPrintJobGroupHandler::TPrintJobGroupHandler(SubscriberManager& Manager, TRequestType RequestType,
                                             const std::string& ID, TStream& Stream)
    : TPackageHandler(Manager, RequestType, ID, Stream, true) {
  Parse([this](TStream& Kept) {
    GroupParser = std::make_shared<TClientPrintJobGroupParser>(Kept, LimitsOf(Services));
  });
}

std::function<std::shared_ptr<TClientPrintJobParser>(int K)> TPrintJobGroupHandler::JobGetter() {
  // Keeps the whole group parser alive while jobs are fetched one at a time by index.
  return [Group = GroupParser](int K) {
    return std::shared_ptr<TClientPrintJobParser>(Group->GetJob(K));
  };
}

void RegisterPrintJobHandlers(THandlerRegistry& Registry) {
  // Each count covers the letters and the closing byte 2, so it must change along with its
  // literal: 3 + 1 = 4 here, 4 + 1 = 5 for the group.
  Registry.RegisterPackage<TPrintJobHandler>(rtPrintJob, std::string("cpj\x02", 4), bgPrintJobs);
  Registry.RegisterPackage<TPrintJobGroupHandler>(rtPrintJobGroup, std::string("cpjg\x02", 5),
                                                  bgPrintJobs);
  Registry.RegisterRequest<TPrintJobCancelHandler>(rtPrintJobCancel, "print_job_cancel");
}

}  // namespace zelvio
