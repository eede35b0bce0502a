#include "app/Program.h"

#include <cstring>
#include <iostream>

#include "app/Settings.h"
#include "certs/Elevation.h"
#include "certs/TrustInstall.h"
#include "common/EventLog.h"
#include "common/KorUtils.h"

namespace zelvio {

int RunProgram(int argc, char** argv) {
  bool Reinstall = false;
  for (int I = 1; I < argc; ++I)
    if (std::strcmp(argv[I], "-c") == 0 || std::strcmp(argv[I], "--reinstall-certificates") == 0)
      Reinstall = true;
  if (!Reinstall) {
    std::cout << VersionText() << "\n";
    return 0;
  }
  // A copy elevated by pkexec works for the user who started it.
  PrepareElevatedEnvironment();
  const auto Log = CreateSyslogEventLog();
  SetProcessLog(Log.get());
  int Code = 0;
  try {
    InitConfig();
    if (!ReinstallCertificates()) {
      std::cerr << "Administrator rights were not granted: the certificates were not installed."
                << std::endl;
      Code = 1;
    }
  } catch (const std::exception& E) {
    std::cerr << "Error while trying to install certificates: " << E.what() << std::endl;
    Code = 1;
  }
  SetProcessLog(nullptr);
  return Code;
}

}  // namespace zelvio
