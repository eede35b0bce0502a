#include "app/Program.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/CertificateRenewal.h"
#include "app/CommandLine.h"
#include "app/PolicyFile.h"
#include "app/Service.h"
#include "app/SingleInstance.h"
#include "app/StartupCertificates.h"
#include "app/gtk/DesktopShell.h"
#include "app/gtk/GtkUserInterface.h"
#include "certs/TrustInstall.h"
#include "certs/Vault.h"
#include "core/Elevation.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/LogFile.h"
#include "core/MainThread.h"
#include "core/Settings.h"
#include "core/UserInterface.h"
#include "devices/ScanJobHandler.h"
#include "server/SiteLists.h"

namespace zelvio {

namespace {

// The running program's loop and its ways to end.
struct TRunning {
  GMainLoop* Loop = nullptr;
  TDesktopShell* Shell = nullptr;
  int ExitCode = 0;

  // Quit (the menu, or SIGUSR1): the service stops and the process ends
  // with 200.
  void Quit() {
    ExitCode = 200;
    g_main_loop_quit(Loop);
  }
};

// SIGINT and SIGTERM: open dialogs answer as closed, the loop ends.
gboolean QuitOnSignal(gpointer Data) {
  auto* Running = static_cast<TRunning*>(Data);
  if (Running->Shell != nullptr) Running->Shell->CloseDialogs();
  g_main_loop_quit(Running->Loop);
  return G_SOURCE_CONTINUE;
}

// SIGUSR1: the tray menu's Quit, as if clicked (scripts and tests use it).
gboolean QuitItemOnSignal(gpointer Data) {
  auto* Running = static_cast<TRunning*>(Data);
  if (Running->Shell != nullptr)
    Running->Shell->Quit();
  else
    Running->Quit();
  return G_SOURCE_CONTINUE;
}

// "tuniqueinstance_" + the executable's file name; a service on another
// port (ZELVIO_PORT) is another service and has its own.
std::string InstanceName(const char* Argv0) {
  std::error_code Ec;
  const auto Exe = std::filesystem::read_symlink("/proc/self/exe", Ec);
  std::string Name = TSingleInstance::EndpointName(Ec ? std::string(Argv0) : Exe.string());
  if (ServicePort() != 23443) Name += "@" + std::to_string(ServicePort());
  return Name;
}

// The program's one main loop: the service's, or, while the service does not
// run (a second instance, a failed start), the wait for a box's answer. Never
// entered from inside itself.
void RunLoop(GMainLoop* Loop) { g_main_loop_run(Loop); }

// Main thread, while Loop does not run: shows a box and runs Loop until it
// is answered (at once when headless).
void ShowAndWait(GMainLoop* Loop, TUserInterface& Ui, const std::string& Title,
                 const std::string& Text, TDialogKind Kind) {
  bool Answered = false;
  Ui.ShowMessageAsync(Title, Text, Kind, mbOK, [&](TDialogButton) {
    Answered = true;
    g_main_loop_quit(Loop);
  });
  if (!Answered) RunLoop(Loop);
}

// --allow, --block, --forget and --list-sites: the site lists, changed and
// read as the dialog does; a running service sees the change at its next
// page. Returns the exit code.
int RunSiteCommands(const TOptions& Options, const std::string& ProgramName) {
  try {
    for (const TSiteAction& Action : Options.Sites) {
      std::string Why;
      const std::string Key = SiteKeyOfInput(Action.Site, &Why);
      if (Key.empty()) {
        std::cerr << ProgramName << ": \"" << Action.Site << "\" is not a site: " << Why
                  << " (a host, host:port or origin such as https://shop.example)\n";
        return 2;
      }
      switch (Action.Kind) {
        case TSiteAction::saAllow:
          SetSitePermission(Key, true);
          std::cout << "allowed: " << Key << "\n";
          break;
        case TSiteAction::saBlock:
          SetSitePermission(Key, false);
          std::cout << "blocked: " << Key << "\n";
          break;
        case TSiteAction::saForget:
          std::cout << (ForgetSite(Key) ? "forgotten: " : "in neither list: ") << Key << "\n";
          break;
      }
    }
    if (Options.ListSites) {
      const TSiteLists Lists = ReadSiteLists();
      for (const auto& Key : Lists.Allowed) std::cout << "allowed " << Key << "\n";
      if (Lists.Allowed.empty()) std::cout << "no site is allowed\n";
      for (const auto& Key : Lists.Blocked) std::cout << "blocked " << Key << "\n";
      if (Lists.Blocked.empty()) std::cout << "no site is blocked\n";
    }
  } catch (const std::exception& E) {
    std::cerr << ProgramName << ": " << E.what() << "\n";
    return 1;
  }
  return 0;
}

// The NSS databases of this user that browsers read.
std::vector<std::string> BrowserTrustStores() {
  const char* Home = std::getenv("HOME");
  std::vector<std::string> Found;
  if (Home == nullptr || *Home == '\0') return Found;
  for (const char* Relative :
       {"/.pki/nssdb", "/.local/share/pki/nssdb", "/snap/chromium/current/.pki/nssdb"}) {
    std::error_code Ec;
    const std::string Path = std::string(Home) + Relative;
    if (std::filesystem::exists(Path + "/cert9.db", Ec)) Found.push_back(Path);
  }
  return Found;
}

// What start-up did, one line each, on standard error.
void SayStartUp(const TService& Service, bool Desktop, const TVaultSettings& Vault) {
  // Written at once: the watchers may log from their threads meanwhile.
  std::ostringstream Text;
  Text << "Zelvio " << VersionText() << "\n"
       << "listening on " << Service.ListenText() << "\n"
       << (Desktop ? "desktop: tray icon and dialogs"
                   : "headless: no display; unknown sites are refused")
       << "\n"
       << "settings: " << GetConfigFolder() << "zelv.config\n"
       << "site lists: " << GetDataFolder() << "allow_list, block_list\n"
       << "certificate vault: " << GetVaultFileName(Vault) << "\n"
       << "CA copy: " << GetCAFileName() << "\n";
  if (const TPolicy Policy = CurrentPolicy(); Policy.InForce())
    Text << "administrator's policy: " << Policy.Source
         << (Policy.Error.empty() ? std::string(" in force")
                                  : " cannot be used (" + Policy.Error +
                                        "); unknown sites are refused, devices, office documents "
                                        "and listening on the network are turned off")
         << "\n";
  const auto Stores = BrowserTrustStores();
  Text << "browser trust stores (NSS): ";
  if (Stores.empty()) Text << "none found";
  for (size_t I = 0; I < Stores.size(); ++I) Text << (I ? ", " : "") << Stores[I];
  Text << "\n";
  const std::string All = Text.str();
  std::fwrite(All.data(), 1, All.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int RunProgram(int argc, char** argv) {
  const std::string ProgramName = std::filesystem::path(argv[0]).filename().string();
  TOptions Options;
  try {
    Options = ParseCommandLine(argc, argv);
  } catch (const EBadOption& E) {
    std::cerr << ProgramName << ": " << E.what() << "\n" << UsageText(ProgramName);
    return 2;
  }
  // Answered before anything starts, even beside a running instance.
  if (Options.Help) {
    std::cout << UsageText(ProgramName);
    return 0;
  }
  if (Options.Version) {
    std::cout << VersionText() << "\n";
    return 0;
  }

  if (!Options.Sites.empty() || Options.ListSites) return RunSiteCommands(Options, ProgramName);
  if (Options.Status) {
    const auto Status = TSingleInstance(InstanceName(argv[0])).QueryStatus();
    if (!Status) {
      std::cout << "Zelvio is not running\n";
      return 3;
    }
    std::cout << *Status << "\n";
    return 0;
  }

  // A copy elevated by pkexec works for the user who started it.
  PrepareElevatedEnvironment();
  std::unique_ptr<TEventLog> Log = CreateSyslogEventLog(LogToStandardError(Options.Debug));
  if (Options.Debug) {
    // A copy a person can read or send: the state folder's log file.
    auto File = std::make_unique<TLogFile>(std::move(Log), DebugLogFileName());
    std::cerr << (File->Error.empty() ? "debug: the log also goes to " + File->Path : File->Error)
              << "\n";
    Log = std::move(File);
  }
  SetProcessLog(Log.get());
  if (Options.Debug) Log->Open();

  // One instance per user; the certificate reinstallation runs beside it.
  std::unique_ptr<TSingleInstance> Instance;
  if (!Options.ReinstallCertificates) {
    Instance = std::make_unique<TSingleInstance>(InstanceName(argv[0]));
    if (!Instance->Claim()) {
      if (Options.Quiet) {
        // A box on the desktop; the log when headless.
        const char* Text = "Another instance of Zelvio is already running.";
        GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
        if (OpenDesktop())
          ShowAndWait(Loop, *CreateDesktopUserInterface(), "Zelvio", Text,
                      TDialogKind::dkInformation);
        else
          ShowAndWait(Loop, HeadlessUserInterface(), "Zelvio", Text, TDialogKind::dkInformation);
        g_main_loop_unref(Loop);
      }
      SetProcessLog(nullptr);
      return 200;
    }
    // Buffers and job files a killed run left behind; ours alone now.
    CleanTempFolder();
  }
  // Every page holds descriptors: the hard limit, not the default 1,024.
  RaiseOpenFilesLimit();
  // The site lists, the vault and the settings are the user's alone.
  for (const std::string& Folder : {GetDataFolder(), GetConfigFolder()})
    if (const std::string Error = TightenPrivateFolder(Folder); !Error.empty()) Log->Error(Error);
  try {
    InitConfig();
  } catch (const std::exception& E) {
    Log->Error(E.what());
    std::cerr << ProgramName << ": " << E.what() << "\n";
    SetProcessLog(nullptr);
    return 1;
  }
  // Where the certificate vault is, read once.
  const TVaultSettings Vault = ReadVaultSettings(&Settings());

  if (Options.ReinstallCertificates) {
    const int Code = RunReinstallCertificates(*Log, Vault);
    SetProcessLog(nullptr);
    return Code;
  }

  // The desktop when a display opens; headless otherwise.
  const bool Desktop = OpenDesktop();
  TRunning Running;
  Running.Loop = g_main_loop_new(nullptr, FALSE);
  {
    // The main thread's hand-over and the user interface (the shell's GTK
    // dialogs, else the headless answers), handed down to everything
    // that uses them.
    const std::unique_ptr<TMainThread> Main = CreateMainThread();
    Instance->Serve();
    std::unique_ptr<TDesktopShell> Shell;
    if (Desktop) {
      Shell = std::make_unique<TDesktopShell>(Settings());
      Running.Shell = Shell.get();
      Shell->OnQuit = [&Running] { Running.Quit(); };
      Shell->ShowTray();
    }
    THeadlessUserInterface Headless;
    TUserInterface& Ui = Shell ? static_cast<TUserInterface&>(Shell->Ui()) : Headless;
    // Stopped before the shell goes: dialogs go through the shell's user
    // interface. The configuration is read once, here.
    TService Service(*Log, *Main, Ui, ServicePort(),
                     ReadServiceConfig(&Settings(), CurrentPolicy(), ServicePort()));
    Instance->OnStatus = [&Service] {
      return "Zelvio " + VersionText() + " running; port " + std::to_string(Service.Port()) +
             "; pages connected " + std::to_string(Service.ConnectionCount()) +
             "; print jobs in progress " + std::to_string(Service.JobsInProgress()) +
             (CurrentPolicy().InForce() ? "; administrator's policy in force" : "") +
             (Service.PortHeldByUser() >= 0 ? "; the port is held by another user (uid " +
                                                  std::to_string(Service.PortHeldByUser()) + ")"
                                            : std::string());
    };
    Service.OnServerState = [&](TServerState State) {
      const int Port = Service.Port() != 0 ? Service.Port() : ServicePort();
      if (Shell) Shell->ServerState(State, Port);
      if (State == TServerState::ssRunning)
        Log->Info("WebSocket server running on " + std::to_string(Port));
    };
    if (Shell) Shell->ServerState(TServerState::ssWaitingForPort, ServicePort());
    const guint Signals[] = {g_unix_signal_add(SIGINT, QuitOnSignal, &Running),
                             g_unix_signal_add(SIGTERM, QuitOnSignal, &Running),
                             g_unix_signal_add(SIGUSR1, QuitItemOnSignal, &Running)};
    if (Shell)
      Shell->OnCertificatesInstalled = [&Service, &Vault] {
        Service.ReplaceServerCertificate(IssueServerCertStore(Vault));
      };
    try {
      Service.Start(PrepareServerCertificates(*Log, Ui, Vault));
      SayStartUp(Service, Desktop, Vault);
      // Twice a day: a CA near its end is renewed and served without a
      // restart.
      TCertificateRenewal Renewal(
          std::chrono::hours(12), Vault,
          [&Service](const TCertStore& Store) { Service.ReplaceServerCertificate(Store); });
      RunLoop(Running.Loop);
    } catch (const std::exception& E) {
      Log->Error(E.what());
      std::cerr << ProgramName << ": " << E.what() << "\n";
      // The loop is not running here: it runs again until the box is answered.
      ShowAndWait(Running.Loop, Ui, "Zelvio - Error", E.what(), TDialogKind::dkError);
      Running.ExitCode = 1;
    }
    for (guint Id : Signals) g_source_remove(Id);
    Instance->OnStatus = nullptr;
    // Open dialogs answer as closed before the service waits for its threads.
    if (Shell) Shell->CloseDialogs();
    Service.Stop();
    Running.Shell = nullptr;
    Shell.reset();
  }
  const int ExitCode = Running.ExitCode;
  g_main_loop_unref(Running.Loop);
  SetProcessLog(nullptr);
  if (AbandonedScanThreads() > 0) {
    // A scanner driver still holds a thread: its clean-up at exit could wait
    // for it for ever. Everything of ours has stopped; end here.
    std::fflush(nullptr);
    _exit(ExitCode);
  }
  return ExitCode;
}

}  // namespace zelvio
