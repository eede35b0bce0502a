#pragma once
// The certificate steps of the program's start.
#include <string>

#include "certs/CertStore.h"
#include "certs/TrustInstall.h"

namespace zelvio {

class TEventLog;
class TUserInterface;

// The -c option: installs the certificate authority (made when there is
// none), says what it did on standard output (failures on standard error);
// the exit code.
int RunReinstallCertificates(TEventLog& Log, const TVaultSettings& Vault);

// The store the server presents at this start. A first start (no vault)
// installs the certificates first and says so on standard error, in the log
// and in a box of Ui (main thread).
TCertStore PrepareServerCertificates(TEventLog& Log, TUserInterface& Ui,
                                     const TVaultSettings& Vault);

// What an installation did, one line each: the CA made or kept, each place
// it went into, each failure, and that open browsers must be restarted.
std::string TrustReportText(const TTrustReport& Report);

}  // namespace zelvio
