#pragma once
// The user interface on the GTK desktop: message boxes, the ask dialog
// for a site in neither list (TWhiteListAskForm's window) and the print
// dialog.
//
// Dialogs are modal windows shown without any loop of their own: the call
// returns at once and the answer arrives in the completion, from the
// dialog's "response" signal on the main loop. CloseAll() answers every open
// dialog as closed, so an open dialog never keeps the process alive at quit.
//
// Errors that ask nothing (ShowErrorNotice: a failed job) are no dialogs:
// one window, not modal and not kept above, lists the newest of them with a
// count of all, so that a burst of failures (a group of thousands of jobs)
// shows one window, not thousands of boxes. The setting "ShowJobErrors"
// (default on) set to false sends them to the log only, as headless does;
// it is read from the settings the program hands over, at each error.
// Create after gtk_init_check() succeeded; main thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/UserInterface.h"

namespace zelvio {

class TSettings;

class TGtkUserInterface : public TUserInterface {
 public:
  // Settings: where "ShowJobErrors" is read (null: job errors are shown).
  explicit TGtkUserInterface(const TSettings* Settings = nullptr);
  ~TGtkUserInterface() override;  // closes what is still open
  TGtkUserInterface(const TGtkUserInterface&) = delete;
  TGtkUserInterface& operator=(const TGtkUserInterface&) = delete;

  void ShowMessageAsync(const std::string& Title, const std::string& Text, TDialogKind Kind,
                        unsigned Buttons, TMessageDone Done) override;
  void AskSiteAsync(const std::string& SiteKey, TSiteDone Done) override;
  void ShowErrorNotice(const std::string& Title, const std::string& Text) override;
  // GtkPrintUnixDialog; the answer names the chosen printer (its CUPS queue).
  void ShowPrintDialogAsync(TPrintDialogDone Done) override;

  // Main thread. Closes every open dialog (each answers as closed by the
  // window's close button: refused, cancelled) and answers every later one
  // the same way without showing it. Called at quit.
  void CloseAll();

  // Main thread; for tests: called with each dialog window once it shows.
  std::function<void(GtkWindow*)> OnDialogShown;
  // How many dialogs are open now.
  size_t OpenCount() const { return Open.size(); }
  // The window listing errors, or null when none is open, and how many
  // errors it has counted since it opened.
  GtkWindow* ErrorWindow() const;
  uint64_t ErrorCount() const;

  // The most errors the window lists (the newest), and the longest text of
  // one error in it (a page chooses the text).
  static constexpr size_t ListedErrors = 10;
  static constexpr size_t ErrorTextLimit = 400;

 private:
  struct TOpenDialog;
  struct TErrorList;
  // Shows Dialog modally and returns; Answer runs once with the response
  // (GTK_RESPONSE_DELETE_EVENT when closed) while the dialog still exists,
  // which is destroyed afterwards.
  void Present(GtkDialog* Dialog, std::function<void(GtkDialog*, int Response)> Answer);
  static void OnResponse(GtkDialog* Dialog, gint Response, gpointer Entry);
  void CloseErrors();
  static gboolean RefreshErrors(gpointer Self);

  const TSettings* const Settings;
  std::vector<TOpenDialog*> Open;
  std::unique_ptr<TErrorList> Errors;
  bool Closed = false;
};

}  // namespace zelvio
