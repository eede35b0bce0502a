#include "printers/InfoPrintersHandler.h"

#include "printers/PrinterInfo.h"

namespace zelvio {

int TInfoPrintersHandler::DetailLevel(const nlohmann::ordered_json& Data) {
  if (!Data.is_object()) return 0;
  auto It = Data.find("detail_level");
  if (It == Data.end() || !It->is_number()) return 0;
  return It->get<double>() == 1.0 ? 1 : 0;
}

TInfoPrintersHandler::TInfoPrintersHandler(SubscriberManager& Owner, TRequestType RequestType,
                                           const std::string& RequestID,
                                           const nlohmann::ordered_json& Data)
    : TSubscriber(Owner, RequestType, RequestID, Data),
      Type(RequestType),
      Level(DetailLevel(Data)) {}

TInfoPrintersHandler::~TInfoPrintersHandler() {
  Cancelled = true;
  if (Worker.joinable()) Worker.join();
}

void TInfoPrintersHandler::Start() {
  if (PrinterEventMask(Type)) {
    // Answers {"result": "OK"} and keeps the handler until the page closes it.
    Events = std::make_unique<TPrinterEventSubscription>(*this, Type);
    return;
  }
  Worker = std::thread([this] { Answer(); });
}

void TInfoPrintersHandler::Answer() {
  nlohmann::ordered_json Result;
  try {
    TPrinterInfoSource* Source = Services.Find<TPrinterInfoSource>();
    if (Source == nullptr) throw std::runtime_error("No printer information source");
    const TRequestLimits Limits{RequestTimeout, &Cancelled};
    if (Type == rtPrintersList) {
      auto Printer = Source->NewPrinter(Limits);
      Result = GetPrinterNames(*Printer);
    } else if (Level == 1) {
      Result = GetPrintersCompleteInfo(*Source, Limits);
    } else {
      auto Printer = Source->NewPrinter(Limits);
      Result = GetPrintersBasicInfo(*Printer, *Source, Limits);
    }
  } catch (const std::exception& E) {
    // The request fails as a whole: no partial result.
    ReportError(E.what(), rpClient);
    Finish();
    return;
  }
  // The reply travels as the dispatcher's JSON type.
  nlohmann::ordered_json Reply = nlohmann::ordered_json::object();
  Reply["result"] = std::move(Result);
  // Sends the reply and the last message; the handler is then released on
  // the main thread, which joins this thread.
  SendMessage(Reply, true);
}

void RegisterPrinterHandlers(THandlerRegistry& Registry) {
  for (TRequestType Type : {rtPrintersList, rtPrintersCompleteList, rtOnPrinterCreation,
                            rtOnPrinterModification, rtOnPrinterDeletion})
    Registry.RegisterRequest<TInfoPrintersHandler>(Type);
}

}  // namespace zelvio
