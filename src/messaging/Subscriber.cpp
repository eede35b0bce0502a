#include "messaging/Subscriber.h"

#include "core/MainThread.h"

namespace zelvio {

namespace {
const char* const DialogTitle = "Zelvio";
}  // namespace

TSubscriber::TSubscriber(SubscriberManager& Owner, TRequestType, const std::string& RequestID,
                         const nlohmann::ordered_json&)
    : Subscriber(Owner, RequestID) {
  ScannersWatcher = Owner.ScannersWatcher;
  PrintersWatcher = Owner.PrintersWatcher;
  PrintJobsWatcher = Owner.PrintJobsWatcher;
}

TSubscriber::TSubscriber(SubscriberManager& Owner, TRequestType, const std::string& RequestID,
                         TStream&)
    : Subscriber(Owner, RequestID) {
  PrintJobsWatcher = Owner.PrintJobsWatcher;
}

TMainForm* TSubscriber::GetOwnerForm() { return Manager.GetOwner(); }

void TSubscriber::Finish() { Manager.Finish(ID); }

TDialogButton TSubscriber::ShowDialog(const std::string& Text, TDialogKind Kind, unsigned Buttons) {
  TMainThread* Main = MainThread();
  // Without a main loop (early start, some tests) the caller is the only thread.
  if (Main == nullptr || Main->IsMainThread())
    return UserInterface().ShowMessage(DialogTitle, Text, Kind, Buttons);
  TDialogButton Pressed = mbNone;
  try {
    Main->Invoke([&] { Pressed = UserInterface().ShowMessage(DialogTitle, Text, Kind, Buttons); });
  } catch (const EHandOverCancelled&) {
    // Shutting down: nobody will answer, so answer as headless mode does.
    THeadlessUserInterface Headless;
    Pressed = Headless.ShowMessage(DialogTitle, Text, Kind, Buttons);
  }
  return Pressed;
}

void TSubscriber::SendMessage(nlohmann::ordered_json& Data, bool Last) {
  Manager.SendMessage(ID, Data);
  if (Last) Finish();
}

void TSubscriber::SendBinary(std::string_view Bytes, bool Last) {
  Manager.SendBinary(ID, Bytes);
  if (Last) Finish();
}

void TSubscriber::ReportError(const std::string& Text, TReportTarget Target) {
  if (Target == rpClient || Target == rpBoth) Manager.SendError(ID, Text);
  if (Target == rpUser || Target == rpBoth) ShowDialog(Text, TDialogKind::dkError, mbOK);
}

void TSubscriber::Feed(const TMessageData& Data, bool IsJSON) {
  if (OnData) OnData(Data, IsJSON);
}

bool TSubscriber::OpenEnvelopedData(std::string& Text, const std::string& Data) {
  return Manager.OpenEnvelopedData(Text, Data);
}

}  // namespace zelvio
