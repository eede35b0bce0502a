#pragma once
// "printers_list" and "printers_complete_list": the installed printers'
// names, or one record per printer at detail level 0 (basic) or 1 (complete).
// Each request is answered in Start, on the main thread.
// "on_printer_creation", "on_printer_modification" and "on_printer_deletion"
// subscribe the handler to printer changes until the page closes them or the
// connection ends.
#include <memory>

#include "messaging/HandlerRegistry.h"
#include "messaging/Subscriber.h"
#include "printers/PrinterEventSubscription.h"

namespace zelvio {

class TInfoPrintersHandler : public TSubscriber {
 public:
  TInfoPrintersHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                       const nlohmann::ordered_json& Data);

  void Start() override;

  // The detail level a request's data asks for: 1 only for the number 1.
  static int DetailLevel(const nlohmann::ordered_json& Data);

 private:
  const TRequestType Type;
  const int Detail;
  std::unique_ptr<TPrinterEventSubscription> Events;
};

// Routes the five printer request types to TInfoPrintersHandler.
void RegisterPrinterHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
