/*
 * Gives request handlers their replies, error reports, dialogs and ending, mostly by forwarding to
 * the dispatcher with the handler's own ID. Whatever the person must see is posted to the main
 * thread: a dialog blocks the calling thread on a future, a notice does not. A send marked last
 * goes out first and then finishes the request, after which the handler may be destroyed at any
 * moment.
 */
#include "messaging/Subscriber.h"

#include <future>
#include <memory>
#include <stdexcept>

#include "core/MainThread.h"

namespace zelvio {

namespace {

const char* const DialogTitle = "Zelvio";

TMainThread* MainOf(const THandlerServices& Services) { return Services.MainThread; }

TUserInterface& UiOf(const THandlerServices& Services) {
  return Services.UserInterface != nullptr ? *Services.UserInterface : HeadlessUserInterface();
}

}  // namespace

// The request type and data are not kept here; a derived class that needs them reads its own
// constructor arguments.
TSubscriber::TSubscriber(SubscriberManager& Owner, TRequestType, const std::string& RequestID,
                         const nlohmann::ordered_json&)
    : Subscriber(Owner, RequestID) {}

TSubscriber::TSubscriber(SubscriberManager& Owner, TRequestType, const std::string& RequestID,
                         TStream&)
    : Subscriber(Owner, RequestID) {}

void TSubscriber::Finish() { Manager.Finish(ID); }

TDialogButton TSubscriber::ShowDialog(const std::string& Text, TDialogKind Kind, unsigned Buttons) {
  TMainThread* Main = MainOf(Services);
  // Waiting here would block the very thread that has to run the posted job, so the answer could
  // never arrive.
  if (Main != nullptr && Main->IsMainThread())
    throw std::logic_error("ShowDialog waits for the person: call it from a handler thread");
  if (Main == nullptr) {
    // No main loop (tests without one): nobody can be asked.
    TDialogButton Pressed = ClosedAnswer(Buttons);
    UiOf(Services).ShowMessageAsync(DialogTitle, Text, Kind, Buttons,
                                    [&Pressed](TDialogButton B) { Pressed = B; });
    return Pressed;
  }
  // Shared by both posted callbacks, so the promise lives as long as either can still set it.
  auto Answer = std::make_shared<std::promise<TDialogButton>>();
  auto Future = Answer->get_future();
  TUserInterface* Ui = Services.UserInterface;
  Main->Post(
      [Ui, Answer, Text, Kind, Buttons] {
        TUserInterface& Target = Ui != nullptr ? *Ui : HeadlessUserInterface();
        Target.ShowMessageAsync(DialogTitle, Text, Kind, Buttons,
                                [Answer](TDialogButton Pressed) { Answer->set_value(Pressed); });
      },
      [Answer, Buttons](std::exception_ptr Error) {
        // Abandoned at shutdown: nobody will answer; the box counts as closed.
        if (!Error) return;
        // A promise takes one value: if the person has answered already, set_value throws and that
        // first answer stands.
        try {
          Answer->set_value(ClosedAnswer(Buttons));
        } catch (const std::future_error&) {
        }
      });
  return Future.get();
}

void TSubscriber::SendMessage(nlohmann::ordered_json& Data, bool Last) {
  Manager.SendMessage(ID, Data);
  // Must stay the last step, since another thread may destroy this handler once it is finished.
  if (Last) Finish();
}

void TSubscriber::SendBinary(std::string_view Bytes, bool Last) {
  // The manager appends the ID to the bytes: "abc" for ID "12345678" travels as "abc12345678".
  Manager.SendBinary(ID, Bytes);
  if (Last) Finish();
}

void TSubscriber::ReportError(const std::string& Text, TReportTarget Target) {
  if (Target == rpClient || Target == rpBoth) Manager.SendError(ID, Text);
  if (Target == rpClient) return;
  // The notice is shown on the main thread and nobody waits for it: the
  // handler (and its connection) may be gone by the time it is answered, so
  // nothing of the handler goes with it.
  TUserInterface* Ui = Services.UserInterface;
  auto Show = [Ui, Text] {
    TUserInterface& Target = Ui != nullptr ? *Ui : HeadlessUserInterface();
    Target.ShowErrorNotice(DialogTitle, Text);
  };
  TMainThread* Main = MainOf(Services);
  if (Main == nullptr || Main->IsMainThread())
    Show();
  else
    Main->Post(std::move(Show), nullptr);
}

void TSubscriber::Feed(const TMessageData& Data, bool IsJSON) {
  if (OnData) OnData(Data, IsJSON);
}

bool TSubscriber::OpenEnvelopedData(std::string& Text, const std::string& Data) {
  // On failure the error reply carries "NO_ID", not this handler's ID.
  return Manager.OpenEnvelopedData(Text, Data);
}

}  // namespace zelvio
