#include "printers/InfoPrintersHandler.h"

#include "platform/linux/cups/CupsPrinter.h"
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
      Detail(DetailLevel(Data)) {}

void TInfoPrintersHandler::Start() {
  if (PrinterEventMask(Type)) {
    // Answers {"result": "OK"} and keeps the handler until the page closes it.
    Events = std::make_unique<TPrinterEventSubscription>(*this, Type);
    return;
  }
  nlohmann::ordered_json Result;
  if (Type == rtPrintersList)
    Result = GetPrinterNames(Printer());
  else
    Result = Detail == 1 ? GetPrintersCompleteInfo() : GetPrintersBasicInfo(CupsPrinter());
  // The reply travels as the dispatcher's JSON type.
  nlohmann::ordered_json Reply = nlohmann::ordered_json::object();
  Reply["result"] = std::move(Result);
  // Sends the reply and the last message; the handler is then released.
  SendMessage(Reply, true);
}

void RegisterPrinterHandlers(THandlerRegistry& Registry) {
  for (TRequestType Type : {rtPrintersList, rtPrintersCompleteList, rtOnPrinterCreation,
                            rtOnPrinterModification, rtOnPrinterDeletion})
    Registry.RegisterRequest<TInfoPrintersHandler>(Type);
}

}  // namespace zelvio
