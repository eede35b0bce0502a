#pragma once
// "printers_list" and "printers_complete_list": the installed printers'
// names, or one record per printer at detail level 0 (basic) or 1 (complete).
// The answer comes from the printer lists (Services.Find<TPrinterLists>()) on one of
// their workers, which sends the reply (or an error reply when the print
// system fails or does not answer in time) and finishes the request; the
// main thread never waits.
// "on_printer_creation", "on_printer_modification" and "on_printer_deletion"
// subscribe the handler to printer changes until the page closes them or the
// connection ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "messaging/HandlerRegistry.h"
#include "messaging/Subscriber.h"
#include "printers/PrintSources.h"
#include "printers/PrinterEventSubscription.h"

namespace zelvio {

class TPrinterLists;

class TInfoPrintersHandler : public TSubscriber {
 public:
  // Main thread.
  TInfoPrintersHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                       const nlohmann::ordered_json& Data);
  // Main thread. Makes a request in progress give up, and waits until its
  // worker has let go of the handler.
  ~TInfoPrintersHandler() override;

  // Main thread. Subscribes, or queues the list request.
  void Start() override;

  // The detail level a request's data asks for: 1 only for the number 1.
  static int DetailLevel(const nlohmann::ordered_json& Data);

  // How long the print system may stay silent for one list request.
  static constexpr std::chrono::milliseconds RequestTimeout{3000};

 private:
  const TRequestType Type;
  const int Level;
  std::unique_ptr<TPrinterEventSubscription> Events;
  std::atomic<bool> Cancelled{false};
  TPrinterLists* Lists = nullptr;
  uint64_t Ticket = 0;
};

// Routes the five printer request types to TInfoPrintersHandler.
void RegisterPrinterHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
