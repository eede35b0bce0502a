#include "app/gtk/DesktopShell.h"

#include <gtk/gtk.h>

#include <stdexcept>

#include "app/gtk/GtkUserInterface.h"
#include "app/gtk/MainForm.h"
#include "certs/TrustInstall.h"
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

TDesktopShell::TDesktopShell()
    : Gtk(std::make_unique<TGtkUserInterface>()), MainForm(std::make_unique<TMainForm>()) {
  SetUserInterface(Gtk.get());
  MainForm->OnReadAutoRestart = [] { return GetConfigBool("AutoRestart", true); };
  MainForm->OnStoreAutoRestart = [](bool Value) { SetConfigBool("AutoRestart", Value); };
  MainForm->OnReinstallCertificates = [] {
    if (!ReinstallCertificates())
      throw std::runtime_error("Administrator rights were not granted.");
  };
  MainForm->OnQuit = [this] {
    // No dialog may hold the loop: each answers as closed.
    Gtk->CloseAll();
    if (OnQuit) OnQuit();
  };
}

TDesktopShell::~TDesktopShell() {
  Gtk->CloseAll();
  SetUserInterface(nullptr);
  MainForm.reset();
}

void TDesktopShell::ShowTray() { MainForm->ShowTray(); }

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
