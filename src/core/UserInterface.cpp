/*
 * Puts questions to the user and turns callback-style dialogs into blocking calls for other
 * threads. The waiting functions post the dialog to the main thread and block on a promise,
 * fulfilled by the dialog's callback or, when the hand-over fails, by the completion. Without a
 * main loop they log and answer at once as if the dialog had been closed. Without an interface the
 * headless one stands in and writes to the process log.
 */
#include "core/UserInterface.h"

#include <future>
#include <memory>
#include <stdexcept>

#include "core/EventLog.h"
#include "core/LogText.h"
#include "core/MainThread.h"

namespace zelvio {

TUserInterface& HeadlessUserInterface() {
  static THeadlessUserInterface Headless;
  return Headless;
}

// The answer for a box in which no button was pressed, leaning towards refusal: mbYes | mbNo gives
// mbNo.
TDialogButton ClosedAnswer(unsigned Buttons) {
  for (TDialogButton B : {mbCancel, mbNo, mbAbort, mbOK})
    if (Buttons & B) return B;
  // None of those four was offered, so the lowest set bit is taken; Bit != 0 ends the loop should
  // the shift run out of the unsigned.
  for (unsigned Bit = 1; Bit != 0 && Bit <= mbIgnore; Bit <<= 1)
    if (Buttons & Bit) return static_cast<TDialogButton>(Bit);
  return mbOK;
}

TDialogButton ShowMessageAndWait(TMainThread* Main, TUserInterface* Ui, const std::string& Title,
                                 const std::string& Text, TDialogKind Kind, unsigned Buttons) {
  TUserInterface& Shows = Ui != nullptr ? *Ui : HeadlessUserInterface();
  if (Main == nullptr) {
    ProcessLog().Info("Not shown (no main loop): " + Title + ": " + Text);
    return ClosedAnswer(Buttons);
  }
  // The main loop has to run the posted work, so waiting on its own thread would never end.
  if (Main->IsMainThread())
    throw std::logic_error("A message box that waits for its answer was asked on the main thread");
  // Shared with the completion, which may come after a cancelled wait.
  auto Answer = std::make_shared<std::promise<TDialogButton>>();
  auto Future = Answer->get_future();
  // Success of this work means only that the box was started; the wait lasts until its callback
  // answers. Shows is a plain pointer, so the interface must outlive the work.
  Main->Post(
      [Shows = &Shows, Answer, Title, Text, Kind, Buttons] {
        Shows->ShowMessageAsync(Title, Text, Kind, Buttons,
                                [Answer](TDialogButton Pressed) { Answer->set_value(Pressed); });
      },
      [Answer, Buttons, Title, Text](std::exception_ptr Error) {
        // Abandoned at shutdown, or the box could not be shown.
        if (Error) {
          ProcessLog().Info("Not shown (closing): " + Title + ": " + Text);
          try {
            // The caller gets a cancelled hand-over as a normal answer, not as EHandOverCancelled.
            Answer->set_value(ClosedAnswer(Buttons));
          } catch (const std::future_error&) {
            // Answered before the failure.
          }
        }
      });
  return Future.get();
}

void TUserInterface::ShowErrorNotice(const std::string& Title, const std::string& Text) {
  ShowMessageAsync(Title, Text, TDialogKind::dkError, mbOK, nullptr);
}

// Done runs before this returns, with a default result that stands for a cancelled printing.
void TUserInterface::ShowPrintDialogAsync(TPrintDialogDone Done) {
  ProcessLog().Info("Print dialog not shown (no display): the printing is cancelled.");
  if (Done) Done(TPrintDialogResult{});
}

TPrintDialogResult ShowPrintDialogAndWait(TMainThread* Main, TUserInterface* Ui) {
  TUserInterface& Shows = Ui != nullptr ? *Ui : HeadlessUserInterface();
  if (Main == nullptr) {
    ProcessLog().Info("Print dialog not shown (no main loop): the printing is cancelled.");
    return {};
  }
  if (Main->IsMainThread())
    throw std::logic_error("A print dialog that waits for its answer was asked on the main thread");
  // Shared with the completion, which may come after a cancelled wait.
  auto Answer = std::make_shared<std::promise<TPrintDialogResult>>();
  auto Future = Answer->get_future();
  Main->Post(
      [Shows = &Shows, Answer] {
        Shows->ShowPrintDialogAsync([Answer](const TPrintDialogResult& Result) {
          try {
            Answer->set_value(Result);
          } catch (const std::future_error&) {
            // Answered twice: the first answer counts.
          }
        });
      },
      [Answer](std::exception_ptr Error) {
        // Abandoned at shutdown, or the dialog could not be shown.
        if (Error) {
          ProcessLog().Info("Print dialog not shown (closing): the printing is cancelled.");
          try {
            Answer->set_value(TPrintDialogResult{});
          } catch (const std::future_error&) {
            // Answered before the failure.
          }
        }
      });
  return Future.get();
}

// Leans the other way from ClosedAnswer: mbYes | mbNo gives mbYes here, and mbOK comes before
// both.
TDialogButton THeadlessUserInterface::Confirmed(unsigned Buttons) {
  if (Buttons & mbOK) return mbOK;
  if (Buttons & mbYes) return mbYes;
  for (unsigned Bit = 1; Bit != 0 && Bit <= mbIgnore; Bit <<= 1)
    if (Buttons & Bit) return static_cast<TDialogButton>(Bit);
  return mbOK;
}

void THeadlessUserInterface::ShowMessageAsync(const std::string& Title, const std::string& Text,
                                              TDialogKind Kind, unsigned Buttons,
                                              TMessageDone Done) {
  const TEventType Type = Kind == TDialogKind::dkError     ? TEventType::etError
                          : Kind == TDialogKind::dkWarning ? TEventType::etWarning
                                                           : TEventType::etInfo;
  ProcessLog().Write(Type, Title + ": " + Text);
  // Answered within the call, so a thread in ShowMessageAndWait is released without any window.
  if (Done) Done(Confirmed(Buttons));
}

void THeadlessUserInterface::AskSiteAsync(const std::string& SiteKey, TSiteDone Done) {
  // LogText escapes and shortens the key; an empty key gets a readable name instead of bare
  // quotes.
  ProcessLog().Warning("Refused a connection from \"" +
                       (SiteKey.empty() ? std::string("Unknown Website") : LogText(SiteKey)) +
                       "\": the site is in neither list and there is no display to ask.");
  if (Done) Done(false, false);
}

}  // namespace zelvio
