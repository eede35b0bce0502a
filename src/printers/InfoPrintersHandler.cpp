#include "printers/InfoPrintersHandler.h"

#include "core/JsonMembers.h"
#include "printers/PrinterLists.h"

namespace zelvio {

int TInfoPrintersHandler::DetailLevel(const nlohmann::ordered_json& Data) {
  if (!Data.is_object()) return 0;
  return JsonWholeInt32(Data, "detail_level", 0) == 1 ? 1 : 0;
}

TInfoPrintersHandler::TInfoPrintersHandler(SubscriberManager& Owner, TRequestType RequestType,
                                           const std::string& RequestID,
                                           const nlohmann::ordered_json& Data)
    : TSubscriber(Owner, RequestType, RequestID, Data),
      Type(RequestType),
      Level(DetailLevel(Data)) {}

TInfoPrintersHandler::~TInfoPrintersHandler() {
  Cancelled = true;
  if (Lists != nullptr && Ticket != 0) Lists->Withdraw(Ticket);
}

void TInfoPrintersHandler::Start() {
  if (PrinterEventMask(Type)) {
    // Answers {"result": "OK"} and keeps the handler until the page closes it.
    Events = std::make_unique<TPrinterEventSubscription>(*this, Type);
    return;
  }
  Lists = Services.Find<TPrinterLists>();
  if (Lists == nullptr) {
    ReportError("No printer information source", rpClient);
    Finish();
    return;
  }
  const TListKind Kind = Type == rtPrintersList ? TListKind::lkNames
                         : Level == 1           ? TListKind::lkComplete
                                                : TListKind::lkBasic;
  // On a worker of the lists; the handler waits for it before it goes.
  Ticket = Lists->Request(Kind, {RequestTimeout, &Cancelled}, [this](TListAnswer Answer) {
    if (Answer.Error) {
      // The request fails as a whole: no partial result.
      ReportError(*Answer.Error, rpClient);
      Finish();
      return;
    }
    // The reply travels as the dispatcher's JSON type.
    nlohmann::ordered_json Reply = nlohmann::ordered_json::object();
    Reply["result"] = std::move(Answer.Result);
    // Sends the reply and the last message; the handler is then released
    // on the main thread.
    SendMessage(Reply, true);
  });
}

void RegisterPrinterHandlers(THandlerRegistry& Registry) {
  Registry.RegisterRequest<TInfoPrintersHandler>(rtPrintersList, "printers_list", bgLists);
  Registry.RegisterRequest<TInfoPrintersHandler>(rtPrintersCompleteList, "printers_complete_list",
                                                 bgLists);
  Registry.RegisterRequest<TInfoPrintersHandler>(rtOnPrinterCreation, "on_printer_creation",
                                                 bgSubscriptions);
  Registry.RegisterRequest<TInfoPrintersHandler>(rtOnPrinterModification, "on_printer_modification",
                                                 bgSubscriptions);
  Registry.RegisterRequest<TInfoPrintersHandler>(rtOnPrinterDeletion, "on_printer_deletion",
                                                 bgSubscriptions);
}

}  // namespace zelvio
