/*
 * Runs the certificate steps at start: the reinstall path turns a std::exception into a log entry,
 * a stderr line and exit code 1; store preparation lets exceptions through.
 */
#include "app/StartupCertificates.h"

#include <iostream>

#include "certs/TrustInstall.h"
#include "core/EventLog.h"

namespace zelvio {

int RunReinstallCertificates(TEventLog& Log) {
  try {
    ReinstallCertificates();
    return 0;
  } catch (const std::exception& E) {
    const std::string Text = std::string("Error while trying to install certificates: ") + E.what();
    Log.Error(Text);
    std::cerr << Text << std::endl;
    return 1;
  }
}

TCertStore PrepareServerCertificates(TEventLog&) { return PrepareServerCertStore(); }

}  // namespace zelvio
