#pragma once
// The user interface on the GTK desktop: message boxes and the ask dialog
// for a site in neither list (TWhiteListAskForm's window).
//
// Dialogs are modal and answered synchronously, but never with
// gtk_dialog_run: each runs a nested loop that CloseAll() can end, so an
// open dialog never keeps the process alive at quit. Create after
// gtk_init_check() succeeded; use on the main thread (ShowMessage also from
// any thread: it is handed to the main thread).
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/UserInterface.h"

namespace zelvio {

class TGtkUserInterface : public TUserInterface {
 public:
  TGtkUserInterface() = default;
  ~TGtkUserInterface() override;  // closes what is still open
  TGtkUserInterface(const TGtkUserInterface&) = delete;
  TGtkUserInterface& operator=(const TGtkUserInterface&) = delete;

  TDialogButton ShowMessage(const std::string& Title, const std::string& Text, TDialogKind Kind,
                            unsigned Buttons) override;
  bool AskSite(const std::string& SiteKey, bool& Remember) override;

  // Main thread. Closes every open dialog (each answers as closed by the
  // window's close button: refused, cancelled) and answers every later one
  // the same way without showing it. Called at quit.
  void CloseAll();

  // Main thread; for tests: called with each dialog window once it shows.
  std::function<void(GtkWindow*)> OnDialogShown;

 private:
  // Shows Dialog modally until a response, or until CloseAll(); returns
  // the response (GTK_RESPONSE_DELETE_EVENT when closed).
  int Run(GtkDialog* Dialog);
  TDialogButton ShowMessageHere(const std::string& Title, const std::string& Text, TDialogKind Kind,
                                unsigned Buttons);

  struct TOpenDialog;
  std::vector<TOpenDialog*> Open;
  bool Closed = false;
  // The thread that initialised GTK, the only one that may touch it.
  std::thread::id GtkThread = std::this_thread::get_id();
};

// The answer of a message box that was closed without a button: Cancel,
// else No, else Abort, else OK, else the first button of Buttons.
TDialogButton ClosedAnswer(unsigned Buttons);

}  // namespace zelvio
