#pragma once
// The TLS settings of the WebSocket server: TLS 1.2 and 1.3 only, ECDHE with
// AEAD ciphers only, the server certificate and its key taken from a
// certificate store.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <stdexcept>

#include "certs/CertStore.h"

namespace zelvio {

class ETlsContext : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any thread. The first certificate of Store that has a private key is
// presented; the store's other certificates go out as its chain. Throws
// ETlsContext when there is no such certificate or OpenSSL refuses it.
std::shared_ptr<boost::asio::ssl::context> CreateServerTlsContext(const TCertStore& Store);

}  // namespace zelvio
