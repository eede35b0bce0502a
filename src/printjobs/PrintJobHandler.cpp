#include "printjobs/PrintJobHandler.h"

#include <cstdio>

#include "core/WorkQueue.h"

namespace zelvio {

namespace {

const char* const NoPrintThread = "Printing is not available: the service is stopping";

// Hands Work to the print thread; false when it does not take it.
bool QueuePrintWork(const THandlerServices& Services, std::function<void(const std::atomic<bool>*)> Work) {
  TWorkQueue* Queue = Services.PrintQueue;
  if (Queue == nullptr) return false;
  const std::atomic<bool>* Stopping = &Queue->Stopping();
  return Queue->Queue([Work = std::move(Work), Stopping] { Work(Stopping); });
}

}  // namespace

TPrintJobHandler::TPrintJobHandler(SubscriberManager& Manager, TRequestType RequestType,
                                   const std::string& ID, TStream& Stream)
    : TSubscriber(Manager, RequestType, ID, Stream), Run(std::make_shared<TPrintJobRun>(*this, false)) {
  try {
    Payload = std::make_shared<TKeptPayload>(Stream);
    Parser = std::make_shared<TClientPrintJobParser>(Payload->Stream());
  } catch (const std::exception& E) {
    ParseError = E.what();
  }
}

TPrintJobHandler::~TPrintJobHandler() { Run->Detach(); }

void TPrintJobHandler::Start() {
  if (!Parser) {
    ReportError(ParseError, rpBoth);
    Finish();
    return;
  }
  nlohmann::ordered_json Started{{"result", "Parsing OK. Starting printing"}};
  SendMessage(Started, false);
  auto Work = [Run = Run, Parser = Parser, Payload = Payload](const std::atomic<bool>* Stopping) {
    try {
      Run->PrintFiles(*Parser, 0, Stopping);
    } catch (const std::exception& E) {
      // The error reply is logged by the dispatcher.
      Run->ReportError(std::string("Job cancelled: ") + E.what());
      Run->Finish();
      return;
    }
    Run->LoopEnded();
  };
  if (!QueuePrintWork(Services, std::move(Work))) {
    ReportError(std::string("Job cancelled: ") + NoPrintThread, rpBoth);
    Finish();
  }
}

TPrintJobGroupHandler::TPrintJobGroupHandler(SubscriberManager& Manager, TRequestType RequestType,
                                             const std::string& ID, TStream& Stream)
    : TSubscriber(Manager, RequestType, ID, Stream), Run(std::make_shared<TPrintJobRun>(*this, true)) {
  try {
    Payload = std::make_shared<TKeptPayload>(Stream);
    GroupParser = std::make_shared<TClientPrintJobGroupParser>(Payload->Stream());
  } catch (const std::exception& E) {
    ParseError = E.what();
  }
}

TPrintJobGroupHandler::~TPrintJobGroupHandler() { Run->Detach(); }

void TPrintJobGroupHandler::Start() {
  if (!GroupParser) {
    ReportError(ParseError, rpBoth);
    Finish();
    return;
  }
  nlohmann::ordered_json Started{{"result", "Parsing OK. Starting printing"}};
  SendMessage(Started, false);
  auto Work = [Run = Run, Group = GroupParser, Payload = Payload](const std::atomic<bool>* Stopping) {
    for (int32_t K = 0; K < Group->Count(); ++K) {
      if (Stopping != nullptr && Stopping->load()) return;
      try {
        const auto Job = Group->GetJob(K);
        Run->PrintFiles(*Job, K, Stopping);
      } catch (const std::exception& E) {
        char Prefix[32];
        std::snprintf(Prefix, sizeof(Prefix), "Job %d cancelled: ", static_cast<int>(K));
        Run->ReportError(Prefix + std::string(E.what()));
      }
    }
    Run->LoopEnded();
  };
  if (!QueuePrintWork(Services, std::move(Work))) {
    ReportError(std::string("Job cancelled: ") + NoPrintThread, rpBoth);
    Finish();
  }
}

void RegisterPrintJobHandlers(THandlerRegistry& Registry) {
  Registry.RegisterPackage<TPrintJobHandler>(rtPrintJob);
  Registry.RegisterPackage<TPrintJobGroupHandler>(rtPrintJobGroup);
}

}  // namespace zelvio
