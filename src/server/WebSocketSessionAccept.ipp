// The upgrade and the origin decision. Included by the unit of one kind,
// which instantiates them (ZELVIO_SESSION_ACCEPT).
#include <poll.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/LogText.h"
#include "server/HTTPSServerListeningThread.h"
#include "server/WebSocketSessionImpl.h"

namespace zelvio {

template <bool Tls>
void TWebSocketSession<Tls>::DoAccept() {
  namespace websocket = boost::beast::websocket;
  namespace http = boost::beast::http;
  // Both limits are counted here as the bytes come (1009 beyond them);
  // Beast's own check is only a backstop.
  Ws.read_message_max(
      static_cast<size_t>(std::max(Limits.MaxBinaryMessage, Limits.MaxTextMessage)));
  Ws.auto_fragment(false);
  Ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& Res) { Res.set(http::field::server, "Zelvio"); }));
  // The upgrade answer and the close handshake keep a time-out; an idle
  // page stays open and the server sends no pings.
  boost::beast::get_lowest_layer(Ws).expires_never();
  websocket::stream_base::timeout Timeouts{};
  Timeouts.handshake_timeout = Limits.HandshakeTimeout;
  Timeouts.idle_timeout = websocket::stream_base::none();
  Timeouts.keep_alive_pings = false;
  Ws.set_option(Timeouts);
  Ws.async_accept(Request, [S = Self()](error_code Ec) { S->OnAccept(Ec); });
}

template <bool Tls>
void TWebSocketSession<Tls>::OnAccept(const error_code& Ec) {
  if (Ec) return Fail(Ec, "upgrade");
  Listener.LeaveHandshakes(*Conn);
  // Full already: no origin check is asked for. The slot itself is taken
  // only once the origin is accepted, so that refused sites hold none.
  if (Listener.PageCount() >= Listener.MaxPages) {
    Listener.RaiseError("Too many open pages (" + std::to_string(Listener.MaxPages) +
                        "): a new page of " + LogText(Conn->Origin()) + " was refused");
    Conn->MoveTo(TConnectionPhase::cpClosing);
    return DoClose(session::CloseTryAgainLater, "", true);
  }
  Conn->MoveTo(TConnectionPhase::cpCheckingOrigin);
  Conn->CheckOrigin();
  WatchPeer();
}

template <bool Tls>
void TWebSocketSession<Tls>::WatchPeer() {
  auto& Socket = boost::beast::get_lowest_layer(Ws).socket();
  auto Timer = std::make_shared<boost::asio::steady_timer>(Socket.get_executor(),
                                                           std::chrono::milliseconds(500));
  Timer->async_wait([S = Self(), Timer](const error_code& Ec) {
    if (Ec || S->Conn->Phase() != TConnectionPhase::cpCheckingOrigin) return;
    pollfd P{boost::beast::get_lowest_layer(S->Ws).socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&P, 1, 0) == 1 && (P.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return S->Conn->SetPeerGone();
    S->WatchPeer();
  });
}

template <bool Tls>
void TWebSocketSession<Tls>::OriginDecided(bool Accept) {
  if (Conn->Phase() != TConnectionPhase::cpCheckingOrigin) return;
  if (Accept) {
    PageSlot = Listener.TakePageSlot();
    if (!PageSlot) {
      // Others were accepted while this page's origin was checked.
      Listener.RaiseError("Too many open pages (" + std::to_string(Listener.MaxPages) +
                          "): a new page of " + LogText(Conn->Origin()) + " was refused");
      Conn->MoveTo(TConnectionPhase::cpClosing);
      return DoClose(session::CloseTryAgainLater, "", true);
    }
    Conn->MoveTo(TConnectionPhase::cpOpen);
    Decoder = Conn->DecodeText;
    return DoRead();
  }
  // Refused: the page's library tells this close from a network failure.
  Conn->MoveTo(TConnectionPhase::cpClosing);
  DoClose(session::CloseForbidden, "Forbidden", true);
}

}  // namespace zelvio

#define ZELVIO_SESSION_ACCEPT(KIND)                                                         \
  template void zelvio::TWebSocketSession<KIND>::DoAccept();                                \
  template void zelvio::TWebSocketSession<KIND>::OnAccept(const boost::beast::error_code&); \
  template void zelvio::TWebSocketSession<KIND>::WatchPeer();                               \
  template void zelvio::TWebSocketSession<KIND>::OriginDecided(bool);
