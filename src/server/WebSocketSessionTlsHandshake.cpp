// The handshakes of the TLS session, and its factory.
#include "server/WebSocketSessionHandshake.ipp"

ZELVIO_SESSION_HANDSHAKE(true)

namespace zelvio {

std::shared_ptr<TWebSocketSessionBase> MakeTlsWebSocketSession(
    boost::asio::ip::tcp::socket Socket, const std::shared_ptr<boost::asio::ssl::context>& Tls,
    const std::shared_ptr<THTTPSServerThread>& Connection, THTTPSServerListeningThread& Listener) {
  return std::make_shared<TWebSocketSession<true>>(std::move(Socket), Tls, Connection, Listener);
}

}  // namespace zelvio
