#include "server/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace zelvio {

namespace {

std::string OpenSslErrorText() {
  const unsigned long Code = ERR_get_error();
  ERR_clear_error();
  if (Code == 0) return "unknown error";
  char Buf[256];
  ERR_error_string_n(Code, Buf, sizeof(Buf));
  return Buf;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> CreateServerTlsContext(const TCertStore& Store) {
  namespace ssl = boost::asio::ssl;
  const TCertificate Server = Store.ServerCertificate();
  if (Server.Empty()) throw ETlsContext("No server certificate with a private key");

  auto Ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* Native = Ctx->native_handle();
  // SSL 3.0, TLS 1.0 and TLS 1.1 are never offered (RFC 7568, RFC 8996).
  if (SSL_CTX_set_min_proto_version(Native, TLS1_2_VERSION) != 1)
    throw ETlsContext("Cannot set the TLS version: " + OpenSslErrorText());
  SSL_CTX_set_options(
      Native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2: ECDHE key exchange (forward secrecy) with AEAD ciphers only, the
  // current "intermediate" profile without its finite-field DHE suites. TLS
  // 1.3 keeps OpenSSL's suites, all of them AEAD.
  if (SSL_CTX_set_cipher_list(Native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    throw ETlsContext("Cannot set the TLS ciphers: " + OpenSslErrorText());
  // No client certificate is asked for.
  SSL_CTX_set_verify(Native, SSL_VERIFY_NONE, nullptr);

  if (SSL_CTX_use_certificate(Native, Server.Cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(Native, Server.Key.get()) != 1 ||
      SSL_CTX_check_private_key(Native) != 1)
    throw ETlsContext("The server certificate cannot be used: " + OpenSslErrorText());
  for (const auto& C : Store.Certificates) {
    if (!C.Cert || C.Cert == Server.Cert || X509_cmp(C.Cert.get(), Server.Cert.get()) == 0)
      continue;
    if (SSL_CTX_add1_chain_cert(Native, C.Cert.get()) != 1)
      throw ETlsContext("The certificate chain cannot be used: " + OpenSslErrorText());
  }
  return Ctx;
}

}  // namespace zelvio
