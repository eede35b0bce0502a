#pragma once
// The concrete handler base from which every request handler derives: its
// identity, its link to the dispatcher, and the operations through which it
// replies, reports errors, asks the local user and ends its request.
#include "messaging/SubscriptionBase.h"

namespace zelvio {

class TSubscriber : public Subscriber {
 public:
  // A JSON request. Main thread.
  TSubscriber(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
              const nlohmann::ordered_json& Data);
  // A binary package. Main thread.
  TSubscriber(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
              TStream& Payload);

  void Finish() override;
  TDialogButton ShowDialog(const std::string& Text, TDialogKind Kind, unsigned Buttons) override;
  void SendMessage(nlohmann::ordered_json& Data, bool Last) override;
  void SendBinary(std::string_view Bytes, bool Last) override;
  void ReportError(const std::string& Text, TReportTarget Target) override;
  void Feed(const TMessageData& Data, bool IsJSON) override;

  // Any thread. The dispatcher's decryption of protected values.
  bool OpenEnvelopedData(std::string& Text, const std::string& Data);
};

}  // namespace zelvio
