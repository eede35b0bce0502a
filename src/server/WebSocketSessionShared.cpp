// What the session's units share (the error texts, the expected endings)
// and the factory that picks the plain or the TLS kind.
#include "server/WebSocketSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdio>
#include <system_error>

#include "server/HTTPSServerThread.h"
#include "server/WebSocketSessionImpl.h"

namespace zelvio {

namespace session {

// "[ERROR] SSL Error. Code: %d, IsFatal: %s, Remote: %s". OpenSSL reports an
// alert received from the peer as reason 1000 + alert number.
std::string SslErrorText(const error_code& Ec) {
  int Code = ERR_GET_REASON(static_cast<unsigned long>(Ec.value()));
  const bool Remote = Code >= SSL_AD_REASON_OFFSET;
  if (Remote) Code -= SSL_AD_REASON_OFFSET;
  char Buf[128];
  // Every TLS error reported here ends the connection.
  std::snprintf(Buf, sizeof(Buf), "[ERROR] SSL Error. Code: %d, IsFatal: %s, Remote: %s", Code,
                "true", Remote ? "true" : "false");
  // certificate_unknown (46) and unknown_ca (48) from the peer: a browser
  // that does not trust our CA. Said so, with what helps.
  if (Remote && (Code == 46 || Code == 48))
    return std::string(Buf) +
           ": a browser refused the certificate. Run \"zelvio -c\" and restart the browser.";
  return Buf;
}

// The ways a connection normally ends, which are not worth reporting.
bool ExpectedEnding(const error_code& Ec) {
  return Ec == asio::error::operation_aborted ||      // we closed it (end, shutdown)
         Ec == websocket::error::closed ||            // WebSocket close handshake done
         Ec == http::error::end_of_stream ||          // peer left before a request
         Ec == asio::error::eof ||                    // peer closed the TCP connection
         Ec == asio::ssl::error::stream_truncated ||  // peer closed without TLS close_notify
         Ec == asio::error::connection_reset || Ec == asio::error::broken_pipe ||
         Ec == asio::error::bad_descriptor ||  // socket already closed by the end
         Ec == beast::error::timeout;          // handshake, upgrade or close not finished in time
}

std::string MiB(uint64_t Bytes) { return std::to_string(Bytes >> 20) + " MiB"; }

std::string StorageFailureText(const std::exception& E) {
  const auto* System = dynamic_cast<const std::system_error*>(&E);
  const std::string Why =
      System != nullptr ? System->code().message() : "the service's private folder cannot be used";
  return "Error: The package could not be stored: " + Why;
}

}  // namespace session

std::shared_ptr<TWebSocketSessionBase> MakeWebSocketSession(
    boost::asio::ip::tcp::socket Socket, const std::shared_ptr<boost::asio::ssl::context>& Tls,
    const std::shared_ptr<THTTPSServerThread>& Connection, THTTPSServerListeningThread& Listener) {
  std::shared_ptr<TWebSocketSessionBase> Session =
      Tls ? MakeTlsWebSocketSession(std::move(Socket), Tls, Connection, Listener)
          : MakePlainWebSocketSession(std::move(Socket), Connection, Listener);
  Connection->AttachSession(Session);
  return Session;
}

}  // namespace zelvio
