#pragma once
// "printers_list" and "printers_complete_list": the installed printers'
// names, or one record per printer at detail level 0 (basic) or 1 (complete).
// Each request is answered inside the constructor, on the main thread.
#include "messaging/Subscriber.h"

namespace zelvio {

class TInfoPrintersHandler : public TSubscriber {
 public:
  TInfoPrintersHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                       const nlohmann::ordered_json& Data);

  // The detail level a request's data asks for: 1 only for the number 1.
  static int DetailLevel(const nlohmann::ordered_json& Data);
};

}  // namespace zelvio
