#pragma once
// An in-memory list of X.509 certificates, each optionally with its private
// key. The vault code loads and saves it as PKCS#12; the server presents the
// first certificate that has a key.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace zelvio {

struct TCertificate {
  std::shared_ptr<X509> Cert;
  std::shared_ptr<EVP_PKEY> Key;  // null when the certificate has no key here
  bool Empty() const { return !Cert; }
};

// Takes ownership of one reference of each.
inline TCertificate MakeCertificate(X509* Cert, EVP_PKEY* Key) {
  TCertificate C;
  if (Cert != nullptr) C.Cert.reset(Cert, X509_free);
  if (Key != nullptr) C.Key.reset(Key, EVP_PKEY_free);
  return C;
}

class TCertStore {
 public:
  std::vector<TCertificate> Certificates;

  void Add(TCertificate C) { Certificates.push_back(std::move(C)); }
  // The first certificate with a private key; empty when there is none.
  TCertificate ServerCertificate() const {
    for (const auto& C : Certificates)
      if (C.Cert && C.Key) return C;
    return {};
  }
};

}  // namespace zelvio
