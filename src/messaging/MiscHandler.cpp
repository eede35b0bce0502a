#include "messaging/MiscHandler.h"

#include <algorithm>

#include "core/FontList.h"
#include "core/KorUtils.h"
#include "devices/ScannersWatcher.h"
#include "devices/SerialPortList.h"

namespace zelvio {

const std::vector<std::string>& FontFamilies() {
  static const std::vector<std::string> Families = [] {
    std::vector<std::string> Names = GetFontFamilies();
    std::sort(Names.begin(), Names.end(), [](const std::string& A, const std::string& B) {
      const std::string LA = AsciiLower(A), LB = AsciiLower(B);
      return LA != LB ? LA < LB : A < B;
    });
    return Names;
  }();
  return Families;
}

TMiscHandler::TMiscHandler(SubscriberManager& Owner, TRequestType RequestType,
                           const std::string& RequestID, const nlohmann::ordered_json& Data)
    : TSubscriber(Owner, RequestType, RequestID, Data) {
  nlohmann::ordered_json Reply = nlohmann::ordered_json::object();
  switch (RequestType) {
    case rtPing:
      Reply["pong"] = nullptr;
      break;
    case rtAbout:
      Reply["result"] = VersionText();
      break;
    case rtUpdate:
      Reply["result"] = "Not implemented yet";
      break;
    case rtFontsList:
      Reply["result"] = FontFamilies();
      break;
    case rtSerialPortsList:
      Reply["result"] = ListSerialPorts();
      break;
    case rtScannerList:
      Reply["result"] = ScannersWatcher != nullptr ? ScannersWatcher->GetScannerNames()
                                                   : std::vector<std::string>{};
      break;
    default:
      break;
  }
  // Sends the reply and the last message; this handler is then released
  // and must not be touched.
  SendMessage(Reply, true);
}

}  // namespace zelvio
