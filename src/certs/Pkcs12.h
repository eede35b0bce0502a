#pragma once
// PKCS#12 for the certificate vault: the private key shrouded with
// pbeWithSHAAnd3-KeyTripleDES-CBC, the certificates encrypted with
// pbeWithSHAAnd40BitRC2-CBC. RC2 lives in OpenSSL's legacy provider, which
// is loaded beside the default one.
#include <string>

#include "certs/CertStore.h"

namespace zelvio {

// Loads the "legacy" and "default" providers once; throws ECertificate when
// they are missing.
void LoadLegacyProvider();

// The first certificate with a key is saved with it; the other certificates
// follow without keys. Throws ECertificate.
std::string SaveCertStoreToPkcs12(const TCertStore& Store, const std::string& Password);
// The certificate with the key first, then the others. Throws ECertificate
// (wrong password, damaged or empty data).
TCertStore LoadCertStoreFromPkcs12(const std::string& Bytes, const std::string& Password);

}  // namespace zelvio
