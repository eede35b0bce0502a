#pragma once
// The handler class of each request type, filled by the program at start-up:
// every subsystem registers the request types it serves. The dispatcher of
// each connection takes a copy.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "messaging/SubscriptionBase.h"

namespace zelvio {

class THandlerRegistry {
 public:
  // Creates the handler of one request from a request's JSON data or a
  // package's payload window (main thread). The handler is only constructed
  // here; the dispatcher starts it once it is stored.
  using TFactory =
      std::function<std::unique_ptr<Subscriber>(SubscriberManager& Manager, TRequestType Type,
                                                const std::string& ID, const TMessageData& Data)>;

  // Start-up. A later registration of a type replaces the earlier one.
  void Register(TRequestType Type, TFactory Factory);

  // THandler(Manager, Type, ID, const nlohmann::ordered_json& Data).
  template <class THandler>
  void RegisterRequest(TRequestType Type) {
    Register(Type,
             [](SubscriberManager& Manager, TRequestType T, const std::string& ID,
                const TMessageData& Data) -> std::unique_ptr<Subscriber> {
               return std::make_unique<THandler>(Manager, T, ID, Data.Json());
             });
  }
  // THandler(Manager, Type, ID, TStream& Payload).
  template <class THandler>
  void RegisterPackage(TRequestType Type) {
    Register(Type,
             [](SubscriberManager& Manager, TRequestType T, const std::string& ID,
                const TMessageData& Data) -> std::unique_ptr<Subscriber> {
               return std::make_unique<THandler>(Manager, T, ID, Data.Stream());
             });
  }

  const std::map<TRequestType, TFactory>& Factories() const { return Table; }

 private:
  std::map<TRequestType, TFactory> Table;
};

// The small requests: "ping", "about", "update", "fonts_list",
// "serial_ports_list" and "scanner_list".
void RegisterMessagingHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
