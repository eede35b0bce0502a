#pragma once
// "printers_list" and "printers_complete_list": the installed printers'
// names, or one record per printer at detail level 0 (basic) or 1 (complete).
// The print system is asked on a worker thread of the handler, which sends
// the reply (or an error reply when the print system fails or does not
// answer in time) and finishes the request; the main thread never waits.
// "on_printer_creation", "on_printer_modification" and "on_printer_deletion"
// subscribe the handler to printer changes until the page closes them or the
// connection ends.
#include <atomic>
#include <memory>
#include <thread>

#include "messaging/Subscriber.h"
#include "printers/PrintSources.h"
#include "printers/PrinterEventSubscription.h"

namespace zelvio {

class TInfoPrintersHandler : public TSubscriber {
 public:
  // Main thread. Services: where the printer information comes from; the
  // form without them takes the installed ones.
  TInfoPrintersHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                       const nlohmann::ordered_json& Data, const TPrinterServices& Services);
  TInfoPrintersHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                       const nlohmann::ordered_json& Data);
  // Main thread. Makes a request in progress give up and joins the worker.
  ~TInfoPrintersHandler() override;

  // The detail level a request's data asks for: 1 only for the number 1.
  static int DetailLevel(const nlohmann::ordered_json& Data);

  // How long the print system may stay silent for one list request.
  static constexpr std::chrono::milliseconds RequestTimeout{3000};

 private:
  // Starts the worker that answers a list request.
  void Start();
  // Worker thread: asks the print system, replies and finishes.
  void Answer();

  TRequestType Type;
  int Level = 0;
  TPrinterInfoSource* Source = nullptr;
  std::unique_ptr<TPrinterEventSubscription> Events;
  std::atomic<bool> Cancelled{false};
  std::thread Worker;
};

}  // namespace zelvio
