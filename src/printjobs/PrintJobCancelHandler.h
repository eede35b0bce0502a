#pragma once
// "print_job_cancel": a page cancels a print request it sent, named by that
// request's identifier in "request_id". Only this connection's requests can be
// named; an unknown or finished one gets an error. The request's run stops
// its file loop and current file; the spooler jobs it created are cancelled
// on a print thread (never the main thread: CUPS may be slow), and then this
// request is answered.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "messaging/Subscriber.h"

namespace zelvio {

class TPrintJobCancelHandler : public TSubscriber {
 public:
  TPrintJobCancelHandler(SubscriberManager& Manager, TRequestType RequestType,
                         const std::string& ID, const nlohmann::ordered_json& Data);
  void Start() override;

 private:
  std::optional<std::string> Target;  // the "request_id" named
};

}  // namespace zelvio
