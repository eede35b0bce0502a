/*
 * Answers a refused request with an error, and wraps a registered factory so that each new request
 * is first put to a check that chooses between this handler and the original one.
 */
#include "messaging/RefusedRequest.h"

#include <nlohmann/json.hpp>

namespace zelvio {

TRefusedRequest::TRefusedRequest(SubscriberManager& Owner, TRequestType Type,
                                 const std::string& RequestID, std::string Why)
    : TSubscriber(Owner, Type, RequestID, nlohmann::ordered_json::object()),
      Reason(std::move(Why)) {}

void TRefusedRequest::Start() {
  ReportError(Reason, rpClient);
  Finish();
}

void RefuseWhen(THandlerRegistry& Registry, TRequestType Type,
                std::function<std::string()> Refuse) {
  const auto Found = Registry.Entries().find(Type);
  // A type without a factory stays unserved; wrapping it would leave an empty function to call.
  if (Found == Registry.Entries().end() || !Found->second.Factory) return;
  // Copied before Serve replaces the stored factory. A second RefuseWhen wraps the first, so the
  // newest check is asked first.
  THandlerRegistry::TFactory Served = Found->second.Factory;
  Registry.Serve(Type,
                 [Served, Refuse = std::move(Refuse)](
                     SubscriberManager& Manager, TRequestType T, const std::string& ID,
                     const TMessageData& Data) -> std::unique_ptr<Subscriber> {
                   if (std::string Why = Refuse(); !Why.empty())
                     return std::make_unique<TRefusedRequest>(Manager, T, ID, std::move(Why));
                   return Served(Manager, T, ID, Data);
                 });
}

}  // namespace zelvio
