#include "app/Program.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/CommandLine.h"
#include "app/MainThread.h"
#include "app/Service.h"
#include "app/Settings.h"
#include "app/StartupCertificates.h"
#include "certs/Elevation.h"
#include "common/EventLog.h"
#include "common/KorUtils.h"

namespace zelvio {

namespace {

// Quits the main loop on SIGINT and SIGTERM.
gboolean QuitOnSignal(gpointer Loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(Loop));
  return G_SOURCE_CONTINUE;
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

  // A copy elevated by pkexec works for the user who started it.
  PrepareElevatedEnvironment();
  std::unique_ptr<TEventLog> Log = CreateSyslogEventLog();
  SetProcessLog(Log.get());
  if (Options.Debug) Log->Open();
  try {
    InitConfig();
  } catch (const std::exception& E) {
    Log->Error(E.what());
    std::cerr << ProgramName << ": " << E.what() << "\n";
    SetProcessLog(nullptr);
    return 1;
  }

  if (Options.ReinstallCertificates) {
    const int Code = RunReinstallCertificates(*Log);
    SetProcessLog(nullptr);
    return Code;
  }

  GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
  int ExitCode = 0;
  {
    TMainThread Main;
    SetMainThread(&Main);
    TService Service(*Log, Main, ServicePort());
    Service.OnServerState = [&Log](TServerState State) {
      if (State == TServerState::ssRunning)
        Log->Info("WebSocket server running on " + std::to_string(ServicePort()));
    };
    try {
      Service.Start(PrepareServerCertificates(*Log));
      g_unix_signal_add(SIGINT, QuitOnSignal, Loop);
      g_unix_signal_add(SIGTERM, QuitOnSignal, Loop);
      g_main_loop_run(Loop);
    } catch (const std::exception& E) {
      Log->Error(E.what());
      std::cerr << ProgramName << ": " << E.what() << "\n";
      ExitCode = 1;
    }
    Service.Stop();
    SetMainThread(nullptr);
  }
  g_main_loop_unref(Loop);
  SetProcessLog(nullptr);
  return ExitCode;
}

}  // namespace zelvio
