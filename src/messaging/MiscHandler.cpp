#include "messaging/MiscHandler.h"

#include <algorithm>

#include "core/FontList.h"
#include "core/KorUtils.h"
#include "messaging/ScannerList.h"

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
    : TSubscriber(Owner, RequestType, RequestID, Data), Type(RequestType) {}

void TMiscHandler::Start() {
  nlohmann::ordered_json Reply = nlohmann::ordered_json::object();
  switch (Type) {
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
      Reply["result"] = Services.SerialPorts ? Services.SerialPorts() : std::vector<std::string>{};
      break;
    case rtScannerList:
      if (Services.ScannersWatcher != nullptr) {
        // Answered from the discovery thread, through the dispatcher if it
        // still exists: by then this handler may have been released with
        // its connection, so nothing of it goes along but a copy of its
        // identifier.
        Services.ScannersWatcher->GetScannerNamesAsync(
            [Anchor = Manager.Anchor(), Id = ID](const std::vector<std::string>& Names) {
              Anchor->With([&](SubscriberManager& M) {
                nlohmann::ordered_json Result = nlohmann::ordered_json::object();
                Result["result"] = Names;
                M.SendMessage(Id, Result);
                M.Finish(Id);
              });
            });
        return;
      }
      Reply["result"] = nlohmann::ordered_json::array();
      break;
    default:
      break;
  }
  // Sends the reply and the last message; this handler is then released
  // and must not be touched.
  SendMessage(Reply, true);
}

}  // namespace zelvio
