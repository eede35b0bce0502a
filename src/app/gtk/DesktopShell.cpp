#include "app/gtk/DesktopShell.h"

#include <gtk/gtk.h>

#include <stdexcept>

#include "app/gtk/GtkUserInterface.h"
#include "app/gtk/MainForm.h"
#include "app/gtk/SitesWindow.h"
#include "certs/TrustInstall.h"
#include "core/AutoStartEntry.h"
#include "core/Elevation.h"
#include "core/EventLog.h"
#include "core/LogFile.h"
#include "core/Settings.h"
#include "core/UserInterface.h"

namespace zelvio {

bool OpenDesktop() {
  // Without DISPLAY or WAYLAND_DISPLAY there is nothing to try.
  if (g_getenv("DISPLAY") == nullptr && g_getenv("WAYLAND_DISPLAY") == nullptr) return false;
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  g_set_application_name("Zelvio");
  return true;
}

std::unique_ptr<TUserInterface> CreateDesktopUserInterface() {
  return std::make_unique<TGtkUserInterface>();
}

TDesktopShell::TDesktopShell(TSettings& UserSettings)
    : Settings(UserSettings),
      Gtk(std::make_unique<TGtkUserInterface>(&Settings)),
      MainForm(std::make_unique<TMainForm>(*Gtk)) {
  // The mark shows whether the program starts at log-in; the setting
  // "AutoRestart" records the same choice. A failed change leaves both as
  // they were.
  MainForm->OnReadAutoRestart = [] { return AutoStartEnabled(); };
  MainForm->OnStoreAutoRestart = [this](bool Value) {
    SetAutoStart(Value, RunningExecutable());
    try {
      Settings.SetBool("AutoRestart", Value);
    } catch (...) {
      try {
        SetAutoStart(!Value, RunningExecutable());
      } catch (const std::exception& E) {
        ProcessLog().Error(E.what());
      }
      throw;
    }
  };
  MainForm->OnReinstallCertificates = [this] {
    ReinstallCertificates(ReadVaultSettings(&Settings));
    if (OnCertificatesInstalled) OnCertificatesInstalled();
  };
  MainForm->OnShowSites = [this] {
    if (!SitesWindow) SitesWindow = std::make_unique<TSitesWindow>();
    SitesWindow->Show();
  };
  MainForm->OnShowLog = [this] { ShowLog(); };
  MainForm->OnQuit = [this] {
    // No dialog may hold the loop: each answers as closed.
    Gtk->CloseAll();
    if (OnQuit) OnQuit();
  };
}

void TDesktopShell::ShowLog() {
  const std::string File = DebugLogFileName();
  if (g_file_test(File.c_str(), G_FILE_TEST_IS_REGULAR)) {
    gchar* Uri = g_filename_to_uri(File.c_str(), nullptr, nullptr);
    GError* Error = nullptr;
    const bool Shown =
        Uri != nullptr && gtk_show_uri_on_window(nullptr, Uri, GDK_CURRENT_TIME, &Error);
    g_free(Uri);
    if (Error != nullptr) g_error_free(Error);
    if (Shown) return;
  }
  Gtk->ShowMessageAsync("Zelvio - Log",
                        "Zelvio logs to the system journal: journalctl -t zelvio\n"
                        "Started with --debug it also writes " +
                            File + ".",
                        TDialogKind::dkInformation, mbOK, nullptr);
}

TDesktopShell::~TDesktopShell() {
  SitesWindow.reset();
  Gtk->CloseAll();
  MainForm.reset();
}

void TDesktopShell::ShowTray() {
  // AutoStart is on by default: the first run makes the entry; later runs
  // take the entry as the truth (the person may have changed it in the
  // desktop's settings) and record it.
  try {
    const std::string Missing = "\x01";
    const bool FirstRun = Settings.GetString("AutoRestart", Missing) == Missing;
    if (FirstRun && !AutoStartEnabled()) SetAutoStart(true, RunningExecutable());
    const bool Enabled = AutoStartEnabled();
    if (FirstRun || Settings.GetBool("AutoRestart", true) != Enabled)
      Settings.SetBool("AutoRestart", Enabled);
  } catch (const std::exception& E) {
    ProcessLog().Error(std::string("AutoStart: ") + E.what());
  }
  MainForm->ShowTray();
}

void TDesktopShell::ServerState(TServerState State, int Port) {
  switch (State) {
    case TServerState::ssWaitingForPort:
      MainForm->ShowWaitingForPort(Port);
      break;
    case TServerState::ssRunning:
      MainForm->ShowRunning(Port);
      break;
    case TServerState::ssReceivingData:
      MainForm->ShowReceivingData();
      break;
  }
}

void TDesktopShell::Quit() { MainForm->ExitItemClick(); }

void TDesktopShell::CloseDialogs() { Gtk->CloseAll(); }

}  // namespace zelvio
