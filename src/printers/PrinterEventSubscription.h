#pragma once
// The printer event subscriptions of a request handler: "on_printer_creation",
// "on_printer_modification" and "on_printer_deletion". The handler (the
// printer information handler) owns one of these for such a request: it
// subscribes the handler to the printers watcher, answers {"result": "OK"}
// and keeps the handler alive; each matching change is sent as
// {"event": flags, "update": printer record}; a later message whose data has
// "close" set to true ends the subscription with the last message. The
// subscription is withdrawn before the handler finishes and, at the latest,
// when this object goes with its handler (the connection ended), so no
// event reaches a released handler.
#include <cstdint>
#include <optional>

#include "messaging/SubscriptionBase.h"

namespace zelvio {

class TPrintersWatcher;

// The event mask of a subscription request; none for other requests.
std::optional<uint32_t> PrinterEventMask(TRequestType Type);

class TPrinterEventSubscription {
 public:
  // Main thread, from the handler's constructor; Type is one of the three
  // subscription requests. Sets Handler.OnData and sends the first reply.
  TPrinterEventSubscription(Subscriber& Handler, TRequestType Type);
  ~TPrinterEventSubscription();
  TPrinterEventSubscription(const TPrinterEventSubscription&) = delete;
  TPrinterEventSubscription& operator=(const TPrinterEventSubscription&) = delete;

 private:
  void Withdraw();
  Subscriber& Handler;
  TPrintersWatcher* Watcher;
};

}  // namespace zelvio
