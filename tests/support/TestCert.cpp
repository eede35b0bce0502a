/*
 * Builds a certificate with OpenSSL that is its own issuer, and keeps one in a store made on the
 * first call and shared after that. A failure to make the key, an extension or the signature
 * throws through Check.
 */
#include "support/TestCert.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace zelvio::test {

namespace {

void Check(bool Ok, const char* What) {
  if (!Ok) throw std::runtime_error(std::string("Test certificate: ") + What);
}

void AddExtension(X509* Cert, int Nid, const char* Value) {
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  X509V3_set_ctx(&Ctx, Cert, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* Ext = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value);
  Check(Ext != nullptr, "extension");
  // X509_add_ext adds a copy, so Ext still has to be freed here.
  X509_add_ext(Cert, Ext, -1);
  X509_EXTENSION_free(Ext);
}

}  // namespace

TCertificate MakeSelfSignedCertificate(const std::string& CommonName) {
  EVP_PKEY* Key = EVP_EC_gen("P-256");
  Check(Key != nullptr, "key");
  X509* Cert = X509_new();
  TCertificate Result = MakeCertificate(Cert, Key);
  // The field counts from 0: 2 means X.509 version 3, which extensions need.
  X509_set_version(Cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
  // Starting an hour back tolerates a small difference between clocks.
  X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(Cert), 7 * 24 * 3600);
  X509_set_pubkey(Cert, Key);
  X509_NAME* Name = X509_get_subject_name(Cert);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(CommonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(Cert, Name);
  const std::string San = "DNS:" + CommonName + ",DNS:localhost,IP:127.0.0.1";
  AddExtension(Cert, NID_subject_alt_name, San.c_str());
  AddExtension(Cert, NID_basic_constraints, "critical,CA:FALSE");
  // Signed last, because the signature covers the fields and extensions set above.
  Check(X509_sign(Cert, Key, EVP_sha256()) > 0, "signature");
  return Result;
}

const TCertStore& TestServerCertStore() {
  static const TCertStore Store = [] {
    TCertStore S;
    S.Add(MakeSelfSignedCertificate());
    return S;
  }();
  return Store;
}

}  // namespace zelvio::test
