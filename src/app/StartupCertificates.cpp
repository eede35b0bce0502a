#include "app/StartupCertificates.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "core/EventLog.h"
#include "core/UserInterface.h"

namespace zelvio {

std::string TrustReportText(const TTrustReport& Report) {
  std::ostringstream Text;
  Text << (Report.CAMade ? "certificate authority: made, in " : "certificate authority: kept, in ")
       << Report.Vault << "\n";
  for (const auto& Place : Report.Installed) Text << "installed into: " << Place << "\n";
  for (const auto& Failure : Report.Failed) Text << "not installed into: " << Failure << "\n";
  if (Report.Installed.empty())
    Text << "installed nowhere: browsers do not trust the service yet\n";
  else
    Text << "restart open browsers (Chromium, Chrome, Firefox) so that they trust it\n";
  return Text.str();
}

int RunReinstallCertificates(TEventLog& Log, const TVaultSettings& Vault) {
  TTrustReport Report;
  try {
    ReinstallCertificates(Vault, &Report);
    std::cout << TrustReportText(Report) << std::flush;
    Log.Info("Certificates installed: " + std::to_string(Report.Installed.size()) + " places");
    return 0;
  } catch (const std::exception& E) {
    const std::string Text = std::string("Error while trying to install certificates: ") + E.what();
    Log.Error(Text);
    if (!Report.Vault.empty()) std::cout << TrustReportText(Report) << std::flush;
    std::cerr << Text << std::endl;
    return 1;
  }
}

TCertStore PrepareServerCertificates(TEventLog& Log, TUserInterface& Ui,
                                     const TVaultSettings& Vault) {
  TTrustReport FirstStart;
  TCertStore Store = PrepareServerCertStore(Vault, &FirstStart);
  if (FirstStart.CAMade) {
    // The person must know that a CA was just trusted and that browsers
    // already open do not see it yet.
    const std::string Text = "first start: " + TrustReportText(FirstStart);
    Log.Info(Text);
    std::fwrite(Text.data(), 1, Text.size(), stderr);
    std::fflush(stderr);
    // On the desktop a box says it too (shown once the loop runs; headless
    // it goes to the log).
    Ui.ShowMessageAsync(
        "Zelvio",
        "Zelvio made its certificate authority and installed it.\n\n" + TrustReportText(FirstStart),
        TDialogKind::dkInformation, mbOK, nullptr);
  }
  return Store;
}

}  // namespace zelvio
