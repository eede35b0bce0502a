#pragma once
// Everything that asks or tells the local user goes through this seam: the
// desktop front end implements it with GTK, headless mode decides without a
// person, and tests answer with a double. The program makes one at start
// (the desktop's, else the headless one) and hands it to the service, which
// hands it to the handlers and the print threads; there is no process-wide
// user interface.
//
// Nothing here blocks the main thread: a dialog is shown and its answer
// arrives later in a completion, on the main thread. A thread other than
// the main thread that needs the answer waits for it on its own thread
// (ShowMessage below).
#include <cstdint>
#include <functional>
#include <string>

namespace zelvio {

enum class TDialogKind { dkWarning, dkError, dkInformation, dkConfirmation, dkPlain };

// Buttons of a message box, combined as a set.
enum TDialogButton : unsigned {
  mbNone = 0,
  mbOK = 1u << 0,
  mbCancel = 1u << 1,
  mbYes = 1u << 2,
  mbNo = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
};

// The answer of a message box that was closed without a button (or never
// shown because the program is closing): Cancel, else No, else Abort, else
// OK, else the first button of Buttons.
TDialogButton ClosedAnswer(unsigned Buttons);

// The answer of the system print dialog. Cancelled unless Accepted.
struct TPrintDialogResult {
  bool Accepted = false;
  std::string PrinterName;  // the chosen printer's queue name
  int32_t Copies = 1;       // the copies chosen in the dialog
};

class TUserInterface {
 public:
  // The button pressed. Main thread; may run before the call that showed
  // the box has returned (headless, or when the program is closing).
  using TMessageDone = std::function<void(TDialogButton Pressed)>;
  // Allow, and whether the person ticked "Don't ask again for this site".
  using TSiteDone = std::function<void(bool Allow, bool Remember)>;
  // The print dialog's answer. Main thread, as TMessageDone.
  using TPrintDialogDone = std::function<void(const TPrintDialogResult& Result)>;

  virtual ~TUserInterface() = default;

  // Main thread. Shows a message box and returns at once; Done (may be
  // empty) gets the button pressed.
  virtual void ShowMessageAsync(const std::string& Title, const std::string& Text, TDialogKind Kind,
                                unsigned Buttons, TMessageDone Done) = 0;
  // Main thread. An error to tell the person that asks nothing (a job that
  // failed): shown without blocking and without piling up boxes. This
  // default shows it as a message box with OK (headless: the log).
  virtual void ShowErrorNotice(const std::string& Title, const std::string& Text);
  // Main thread. Shows the ask dialog for a site in neither list and returns
  // at once. SiteKey is empty when the origin has no host (nothing can be
  // remembered then).
  virtual void AskSiteAsync(const std::string& SiteKey, TSiteDone Done) = 0;
  // Main thread. Shows the system print dialog and returns at once; Done
  // (may be empty) gets the printer chosen, or a cancelled answer. Without
  // a desktop (this default) it is cancelled at once and logged.
  virtual void ShowPrintDialogAsync(TPrintDialogDone Done);
};

// No person to ask: logs what it would have shown, confirms message boxes
// (OK, else Yes, else the first button) and refuses unknown sites, at once.
class THeadlessUserInterface : public TUserInterface {
 public:
  void ShowMessageAsync(const std::string& Title, const std::string& Text, TDialogKind Kind,
                        unsigned Buttons, TMessageDone Done) override;
  void AskSiteAsync(const std::string& SiteKey, TSiteDone Done) override;

  // The answer headless mode gives to a box with Buttons.
  static TDialogButton Confirmed(unsigned Buttons);
};

// A headless user interface for whoever was given none (tests, tools): it
// keeps no state. Any thread.
TUserInterface& HeadlessUserInterface();

class TMainThread;

// Any thread but Main's (where it throws std::logic_error: the main thread
// never waits for a person). Shows a box through Ui (null: the headless
// one) on Main and waits for the answer. When the hand-over is abandoned at
// shutdown, or Main is null (no main loop), the answer is
// ClosedAnswer(Buttons).
TDialogButton ShowMessageAndWait(TMainThread* Main, TUserInterface* Ui, const std::string& Title,
                                 const std::string& Text, TDialogKind Kind, unsigned Buttons);

// Any thread but Main's (std::logic_error there). Shows the print dialog
// through Ui (null: the headless one) on Main and waits for the answer;
// cancelled when the hand-over is abandoned at shutdown or Main is null.
TPrintDialogResult ShowPrintDialogAndWait(TMainThread* Main, TUserInterface* Ui);

}  // namespace zelvio
