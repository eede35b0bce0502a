#pragma once
// The requests the program serves, filled at start-up: every subsystem
// registers, in one place, each request type it serves with its wire text
// (the "type" member of a text request, or the leading bytes of a binary
// package), the page budget it counts against, and its handler class. The
// dispatcher of each connection takes a copy and reads all three from it.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "messaging/SubscriptionBase.h"

namespace zelvio {

// The kinds of request bounded per page (TPageLimits); bgNone is unbounded.
enum TRequestBudget { bgNone, bgSubscriptions, bgLists, bgScans, bgSerial, bgPrintJobs };

class THandlerRegistry {
 public:
  // Creates the handler of one request from a request's JSON data or a
  // package's payload window (main thread). The handler is only constructed
  // here; the dispatcher starts it once it is stored.
  using TFactory =
      std::function<std::unique_ptr<Subscriber>(SubscriberManager& Manager, TRequestType Type,
                                                const std::string& ID, const TMessageData& Data)>;

  // One request type: exactly one of Wire and Signature is set.
  struct TEntry {
    // The "type" text of a text request; compared exactly.
    std::string Wire;
    // The leading bytes of a binary package; the payload follows them.
    std::string Signature;
    TRequestBudget Budget = bgNone;
    // Unset: the name is known, but nobody serves it ("not supported").
    TFactory Factory;
  };

  // Start-up. A later registration of a type replaces the earlier one.
  void Register(TRequestType Type, TEntry Entry);
  // Start-up. Replaces the factory of a registered type (unset: nobody
  // serves it any more); nothing for a type not registered.
  void Serve(TRequestType Type, TFactory Factory);

  // The text request Wire: THandler(Manager, Type, ID, const nlohmann::ordered_json& Data).
  template <class THandler>
  void RegisterRequest(TRequestType Type, std::string Wire, TRequestBudget Budget = bgNone) {
    Register(Type, {std::move(Wire),
                    {},
                    Budget,
                    [](SubscriberManager& Manager, TRequestType T, const std::string& ID,
                       const TMessageData& Data) -> std::unique_ptr<Subscriber> {
                      return std::make_unique<THandler>(Manager, T, ID, Data.Json());
                    }});
  }
  // The binary package starting with Signature: THandler(Manager, Type, ID, TStream& Payload).
  template <class THandler>
  void RegisterPackage(TRequestType Type, std::string Signature, TRequestBudget Budget = bgNone) {
    Register(Type, {{},
                    std::move(Signature),
                    Budget,
                    [](SubscriberManager& Manager, TRequestType T, const std::string& ID,
                       const TMessageData& Data) -> std::unique_ptr<Subscriber> {
                      return std::make_unique<THandler>(Manager, T, ID, Data.Stream());
                    }});
  }

  const std::map<TRequestType, TEntry>& Entries() const { return Table; }

 private:
  std::map<TRequestType, TEntry> Table;
};

// The small requests: "ping", "about", "update", "fonts_list",
// "serial_ports_list" and "scanner_list".
void RegisterMessagingHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
