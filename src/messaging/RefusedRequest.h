#pragma once
// A request the program refuses as a whole (a feature the administrator's
// policy turned off): an error reply with the reason, and the request ends.
#include <string>

#include "messaging/HandlerRegistry.h"
#include "messaging/Subscriber.h"

namespace zelvio {

class TRefusedRequest : public TSubscriber {
 public:
  // Main thread.
  TRefusedRequest(SubscriberManager& Manager, TRequestType Type, const std::string& ID,
                  std::string Reason);
  void Start() override;

 private:
  const std::string Reason;
};

// Start-up. Makes the factory of Type refuse its requests with Reason
// whenever Refuse() (asked for each new request) returns a non-empty text;
// otherwise the registered handler serves them as before.
void RefuseWhen(THandlerRegistry& Registry, TRequestType Type, std::function<std::string()> Refuse);

}  // namespace zelvio
