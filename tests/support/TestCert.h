#pragma once
// Self-signed certificates for the tests (never used by the program).
#include <string>

#include "certs/CertStore.h"

namespace zelvio::test {

// A self-signed certificate for CommonName, localhost and 127.0.0.1, with an
// EC P-256 key.
TCertificate MakeSelfSignedCertificate(const std::string& CommonName = "localhost");

// A store holding one such certificate, made once per process.
const TCertStore& TestServerCertStore();

}  // namespace zelvio::test
