#pragma once
// The small requests that need no printer work: "ping", "about", "update",
// "fonts_list", "serial_ports_list" and "scanner_list". Each is answered with
// one reply and the last message: at once in Start, except "scanner_list",
// whose discovery runs on the scanner source's thread and answers from
// there.
#include "messaging/Subscriber.h"

namespace zelvio {

class TMiscHandler : public TSubscriber {
 public:
  // Main thread. The request's data is not read.
  TMiscHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
               const nlohmann::ordered_json& Data);

  void Start() override;

 private:
  const TRequestType Type;
};

// The installed font families sorted with letter case ignored; read from
// the system at the first call and reused for the life of the process.
// Any thread.
const std::vector<std::string>& FontFamilies();

}  // namespace zelvio
