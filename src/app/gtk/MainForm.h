#pragma once
// The main window of the desktop shell: hidden at start, shown as the about
// window; the tray indicator with its menu, the server status and the three
// state icons. GTK 3 and libayatana-appindicator3; main thread only; create
// after gtk_init_check() succeeded.
#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/UserInterface.h"

// The indicator library's own type name.
typedef struct _AppIndicator AppIndicator;  // NOLINT(bugprone-reserved-identifier)

namespace zelvio {

class TMainForm {
 public:
  // Ui shows the form's message boxes. IconFolder: where the tray icons
  // are written (a per-user run-time folder by default).
  explicit TMainForm(TUserInterface& Ui, const std::string& IconFolder = "");
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // The setting "AutoRestart" (missing = true), read and stored through
  // the settings store.
  std::function<bool()> OnReadAutoRestart;
  std::function<void(bool)> OnStoreAutoRestart;
  // The certificate reinstallation; throws on failure. Runs on a thread of
  // the form's, never on the main thread (it waits for CUPS-free but slow
  // work: the system store, the browsers' databases, pkexec).
  std::function<void()> OnReinstallCertificates;
  // Quit was chosen: the program stops the service and ends with 200.
  std::function<void()> OnQuit;
  // "Sites..." and "Show log" were chosen (main thread).
  std::function<void()> OnShowSites;
  std::function<void()> OnShowLog;

  // Start: AutoStart's check mark from the setting, the version item, the
  // tray icon shown (waiting for the port).
  void ShowTray();

  // The server state display: status caption, check mark and tray icon.
  void ShowWaitingForPort(int Port);
  void ShowRunning(int Port);
  void ShowReceivingData();

  // Menu actions.
  void AboutClick();
  // Starts the reinstallation on the form's thread and returns; the result
  // box is shown when it ends. The item stays disabled meanwhile.
  void ReconfigCertsItemClick();
  void AutoRestartItemClick();
  void SitesItemClick();
  void ShowLogItemClick();
  void ExitItemClick();

  // A reinstallation started from the menu is running.
  bool Reinstalling() const { return ReinstallRunning; }

  // The about window is visible.
  bool AboutVisible() const;
  // The caption of a menu item.
  static std::string Caption(GtkWidget* Item);
  // The tray icon's current file (ImageList1 entry).
  const std::string& TrayIconFile() const { return ImageList1[CurrentImage]; }

  // The form's controls, named as in the design.
  GtkWidget* Window = nullptr;  // caption "Zelvio", 500 x 300, the about window
  GtkWidget* Image1 = nullptr;
  GtkWidget* lblAbout = nullptr;
  AppIndicator* TrayIcon1 = nullptr;
  GtkWidget* PopupMenu1 = nullptr;
  GtkWidget* VersionMenu = nullptr;
  GtkWidget* srvStatusMenu = nullptr;
  GtkWidget* About = nullptr;
  GtkWidget* ReconfigCertsItem = nullptr;
  GtkWidget* SitesItem = nullptr;
  GtkWidget* ShowLogItem = nullptr;
  GtkWidget* AutoRestartItem = nullptr;
  GtkWidget* ExitItem = nullptr;
  std::array<std::string, 3> ImageList1;

 private:
  void SetStatus(const std::string& Caption, int Image, bool Check);
  void SetImage(int Index);
  void SetAutoRestartMark(bool Checked);
  // Writes "Item: caption" to the file named by ZELVIO_TRACE_MENU (tests).
  void Trace(const char* Item, const std::string& Caption) const;

  // Main thread. The reinstallation's end: the item again, the result box.
  void ReinstallFinished(const std::optional<std::string>& Error);

  TUserInterface& Ui;
  int CurrentImage = 2;
  bool ReinstallRunning = false;
  std::thread ReinstallThread;  // joined by the next click or the destructor
  // Cleared by the destructor: the result may arrive after it.
  std::shared_ptr<TMainForm*> Self = std::make_shared<TMainForm*>(this);
  bool Quitting = false;
  bool Marking = false;  // a check mark being set by the program
};

}  // namespace zelvio
