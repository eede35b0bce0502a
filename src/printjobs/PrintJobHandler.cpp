#include "printjobs/PrintJobHandler.h"

#include <cstdio>

#include "core/Settings.h"
#include "core/WorkQueue.h"
#include "messaging/HandlerServices.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/PrintLimits.h"

namespace zelvio {

namespace {

TPrintLimits LimitsOf(const THandlerServices& Services) {
  return Services.PrintLimits != nullptr ? *Services.PrintLimits : TPrintLimits{};
}

}  // namespace

TPackageHandler::TPackageHandler(SubscriberManager& Manager, TRequestType RequestType,
                                 const std::string& ID, TStream& Stream, bool Group)
    : TSubscriber(Manager, RequestType, ID, Stream),
      Run(std::make_shared<TPrintJobRun>(*this, Group)) {
  try {
    Payload = std::make_shared<TKeptPayload>(Stream);
  } catch (const std::exception& E) {
    ParseError = std::string("The package could not be read: ") + E.what();
  }
}

void TPackageHandler::Parse(const std::function<void(TStream& Kept)>& Reader) {
  if (!Payload) return;
  try {
    Reader(Payload->Stream());
  } catch (const std::exception& E) {
    ParseError = E.what();
    if (ParseError.empty()) ParseError = "Invalid ClientPrintJob";
  }
}

TPackageHandler::~TPackageHandler() { Run->Detach(); }

void TPackageHandler::Start() {
  if (!ParseError.empty()) {
    ReportError(ParseError, rpBoth);
    Finish();
    return;
  }
  nlohmann::ordered_json Started{{"result", "Parsing OK. Starting printing"}};
  SendMessage(Started, false);
  TWorkQueue* Queue = Services.PrintQueue;
  const std::atomic<bool>* Stopping = Queue != nullptr ? &Queue->Stopping() : nullptr;
  if (Queue == nullptr || !Queue->Queue([Work = MakePrintWork(), Stopping] { Work(Stopping); })) {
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

TPackageHandler::TPrintWork TPrintJobHandler::MakePrintWork() {
  return [Run = Run, Parser = Parser, Payload = Payload](const std::atomic<bool>* Stopping) {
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
}

TPrintJobGroupHandler::TPrintJobGroupHandler(SubscriberManager& Manager, TRequestType RequestType,
                                             const std::string& ID, TStream& Stream)
    : TPackageHandler(Manager, RequestType, ID, Stream, true) {
  Parse([this](TStream& Kept) {
    GroupParser = std::make_shared<TClientPrintJobGroupParser>(Kept, LimitsOf(Services));
  });
}

TPackageHandler::TPrintWork TPrintJobGroupHandler::MakePrintWork() {
  return [Run = Run, Group = GroupParser, Payload = Payload](const std::atomic<bool>* Stopping) {
    int32_t Failed = 0;
    for (int32_t K = 0; K < Group->Count(); ++K) {
      if (Stopping != nullptr && Stopping->load()) return;
      try {
        const auto Job = Group->GetJob(K);
        Run->PrintFiles(*Job, K, Stopping);
      } catch (const std::exception& E) {
        ++Failed;
        char Prefix[32];
        std::snprintf(Prefix, sizeof(Prefix), "Job %d cancelled: ", static_cast<int>(K));
        Run->ReportError(Prefix + std::string(E.what()));
      }
    }
    // A group of which nothing printed (every job failed, or none was in
    // it) has nothing to follow: it ends with its errors.
    if (Failed == Group->Count()) {
      Run->Finish();
      return;
    }
    Run->LoopEnded();
  };
}

void RegisterPrintJobHandlers(THandlerRegistry& Registry) {
  // The longest an office document's conversion may take, in seconds.
  try {
    if (const int Seconds = GetConfigInt("OfficeTimeoutSeconds", 0); Seconds > 0)
      SetOfficeConversionTimeout(std::chrono::seconds(Seconds));
  } catch (const std::logic_error&) {
    // No settings loaded (tests): the default stays.
  }
  Registry.RegisterPackage<TPrintJobHandler>(rtPrintJob);
  Registry.RegisterPackage<TPrintJobGroupHandler>(rtPrintJobGroup);
}

}  // namespace zelvio
