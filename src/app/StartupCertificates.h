#pragma once
// The certificate steps of the program's start.
#include "certs/CertStore.h"

namespace zelvio {

class TEventLog;

// The -c option: creates and installs the certificates; the exit code.
int RunReinstallCertificates(TEventLog& Log);

// The store the server presents at this start.
TCertStore PrepareServerCertificates(TEventLog& Log);

}  // namespace zelvio
