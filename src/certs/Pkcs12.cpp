#include "certs/Pkcs12.h"

#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "certs/CertError.h"

namespace zelvio {

namespace {

// The two providers, loaded for the life of the process and unloaded at its
// end.
struct TProviders {
  OSSL_PROVIDER* Legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider switches off the automatic default one: load it too.
  OSSL_PROVIDER* Default = OSSL_PROVIDER_load(nullptr, "default");
  ~TProviders() {
    if (Default != nullptr) OSSL_PROVIDER_unload(Default);
    if (Legacy != nullptr) OSSL_PROVIDER_unload(Legacy);
  }
};

}  // namespace

void LoadLegacyProvider() {
  static const TProviders Providers;
  if (Providers.Legacy == nullptr || Providers.Default == nullptr)
    throw ECertificate("OpenSSL's legacy provider could not be loaded");
}

std::string SaveCertStoreToPkcs12(const TCertStore& Store, const std::string& Password) {
  LoadLegacyProvider();
  const TCertificate Main = Store.ServerCertificate();
  STACK_OF(X509)* Others = sk_X509_new_null();
  if (Others == nullptr) throw ECertificate("PKCS#12: " + OpenSslErrorText());
  for (const auto& C : Store.Certificates)
    if (C.Cert && C.Cert != Main.Cert) sk_X509_push(Others, C.Cert.get());
  PKCS12* P12 =
      PKCS12_create_ex(Password.c_str(), nullptr, Main.Key.get(), Main.Cert.get(),
                       sk_X509_num(Others) > 0 ? Others : nullptr,
                       NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                       PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0, nullptr, nullptr);
  sk_X509_free(Others);
  if (P12 == nullptr) throw ECertificate("PKCS#12: " + OpenSslErrorText());
  unsigned char* Der = nullptr;
  const int Size = i2d_PKCS12(P12, &Der);
  PKCS12_free(P12);
  if (Size <= 0) throw ECertificate("PKCS#12: " + OpenSslErrorText());
  std::string Bytes(reinterpret_cast<char*>(Der), static_cast<size_t>(Size));
  OPENSSL_free(Der);
  return Bytes;
}

TCertStore LoadCertStoreFromPkcs12(const std::string& Bytes, const std::string& Password) {
  LoadLegacyProvider();
  const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data());
  PKCS12* P12 = d2i_PKCS12(nullptr, &P, static_cast<long>(Bytes.size()));
  if (P12 == nullptr) throw ECertificate("PKCS#12: " + OpenSslErrorText());
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  STACK_OF(X509)* Others = nullptr;
  const int Ok = PKCS12_parse(P12, Password.c_str(), &Key, &Cert, &Others);
  PKCS12_free(P12);
  if (Ok != 1) throw ECertificate("PKCS#12: " + OpenSslErrorText());
  TCertStore Store;
  if (Cert != nullptr)
    Store.Add(MakeCertificate(Cert, Key));
  else if (Key != nullptr)
    EVP_PKEY_free(Key);
  while (Others != nullptr && sk_X509_num(Others) > 0)
    Store.Add(MakeCertificate(sk_X509_shift(Others), nullptr));
  sk_X509_free(Others);
  return Store;
}

}  // namespace zelvio
