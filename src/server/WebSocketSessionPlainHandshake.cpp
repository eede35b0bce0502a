// The handshakes of the plain session, and its factory.
#include "server/WebSocketSessionHandshake.ipp"

ZELVIO_SESSION_HANDSHAKE(false)

namespace zelvio {

std::shared_ptr<TWebSocketSessionBase> MakePlainWebSocketSession(
    boost::asio::ip::tcp::socket Socket, const std::shared_ptr<THTTPSServerThread>& Connection,
    THTTPSServerListeningThread& Listener) {
  return std::make_shared<TWebSocketSession<false>>(std::move(Socket), nullptr, Connection,
                                                    Listener);
}

}  // namespace zelvio
