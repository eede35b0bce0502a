/*
 * Ties a request handler to the printers watcher. The constructor installs the close handling,
 * sends the OK reply and then subscribes with the mask chosen by the request type; from then on
 * the watcher's callback turns each change it reports into a message sent by the handler. The
 * close message and the destructor share Withdraw, and the null Watcher it leaves behind makes a
 * second call do nothing.
 */
#include "printers/PrinterEventSubscription.h"

#include "printers/PrintersWatcher.h"

namespace zelvio {

std::optional<uint32_t> PrinterEventMask(TRequestType Type) {
  switch (Type) {
    case rtOnPrinterCreation:
      return PrinterCreationMask;
    case rtOnPrinterModification:
      return PrinterModificationMask;
    case rtOnPrinterDeletion:
      return PrinterDeletionMask;
    default:
      return std::nullopt;
  }
}

TPrinterEventSubscription::TPrinterEventSubscription(Subscriber& Owner, TRequestType Type)
    : Handler(Owner), Watcher(Owner.Services.Find<TPrintersWatcher>()) {
  Handler.OnData = [this](const TMessageData& Data, bool IsJSON) {
    if (!IsJSON) return;
    const auto& Json = Data.Json();
    // Data that is not an object ends up at end() like an object without the key. Only a boolean
    // true closes: {"close": 1} and {"close": "true"} are ignored.
    const auto Close = Json.is_object() ? Json.find("close") : Json.end();
    if (Close == Json.end() || !Close->is_boolean() || !Close->get<bool>()) return;
    Withdraw();
    Handler.Finish();
  };
  // "OK" goes out before the subscription is made, so that no event can
  // overtake it.
  nlohmann::ordered_json Reply = {{"result", "OK"}};
  Handler.SendMessage(Reply, false);
  const auto Mask = PrinterEventMask(Type);
  if (Watcher != nullptr && Mask) {
    Watcher->Subscribe(*Mask,
                       {this, [this](uint32_t Flags, const TExtendedInfoPrinter& Printer, bool) {
                          nlohmann::ordered_json Event;
                          Event["event"] = static_cast<int32_t>(Flags);
                          Event["update"] = PrinterInfoToJSON(Printer);
                          nlohmann::ordered_json Data = Event;
                          Handler.SendMessage(Data, false);
                        }});
  }
}

TPrinterEventSubscription::~TPrinterEventSubscription() { Withdraw(); }

void TPrinterEventSubscription::Withdraw() {
  // The key is the same this that was handed to Subscribe.
  if (Watcher != nullptr) Watcher->Unsubscribe(this);
  Watcher = nullptr;
}

}  // namespace zelvio
