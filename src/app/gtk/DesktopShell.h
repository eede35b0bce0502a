#pragma once
// The desktop side of the program: the display switch (GTK or headless),
// a user interface for boxes shown without a shell, and the shell that owns the hidden main
// window, the tray and the GTK user interface for the life of the service.
#include <functional>
#include <memory>

#include "core/UserInterface.h"
#include "server/ServerThread.h"

namespace zelvio {

class TMainForm;
class TGtkUserInterface;
class TSettings;
class TSitesWindow;

// Main thread, once. True when GTK opened a display; false means headless:
// after it no GTK call may be made.
bool OpenDesktop();

// Main thread, after OpenDesktop() returned true: a GTK user interface of
// its own, for a box shown while no shell exists (a second instance).
std::unique_ptr<TUserInterface> CreateDesktopUserInterface();

// Main thread, after OpenDesktop() returned true.
class TDesktopShell {
 public:
  // The hidden main window and the tray menu, and the GTK user interface
  // (Ui), which the program hands to the service. Settings: the user's,
  // read and changed by the menu ("AutoRestart") and the job errors'
  // window ("ShowJobErrors"); they outlive the shell.
  explicit TDesktopShell(TSettings& Settings);
  ~TDesktopShell();  // closes what is still open
  TDesktopShell(const TDesktopShell&) = delete;
  TDesktopShell& operator=(const TDesktopShell&) = delete;

  // Quit was chosen (menu, or the quit signal): open dialogs are already
  // closed; the program quits its loop, stops the service and ends with 200.
  std::function<void()> OnQuit;
  // After the tray's reinstallation succeeded, on the form's thread (not
  // the main thread): the running server takes a certificate from the
  // vault's current CA. Throws to report a failure.
  std::function<void()> OnCertificatesInstalled;

  // AutoStart's mark (the first run creates the log-in entry), the version
  // item, the tray icon (settings ready).
  void ShowTray();
  // The service's OnServerState.
  void ServerState(TServerState State, int Port);
  // The menu's Quit, as if clicked.
  void Quit();
  // Every open dialog answers as closed, and later ones are not shown.
  void CloseDialogs();

  TMainForm& Form() { return *MainForm; }
  TGtkUserInterface& Ui() { return *Gtk; }
  // The "Sites..." window, made when first shown (null before).
  TSitesWindow* Sites() { return SitesWindow.get(); }
  // "Show log": the log file of --debug when there is one, else where the
  // log is.
  void ShowLog();

 private:
  TSettings& Settings;
  std::unique_ptr<TGtkUserInterface> Gtk;
  std::unique_ptr<TMainForm> MainForm;
  std::unique_ptr<TSitesWindow> SitesWindow;
};

}  // namespace zelvio
