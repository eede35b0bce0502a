// The session's first steps: construction, the TLS handshake and the
// upgrade request (or a plain HTTP answer). Included by the unit of one
// kind, which instantiates them (ZELVIO_SESSION_HANDSHAKE).
#include <boost/asio/dispatch.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/KorUtils.h"
#include "core/LogText.h"
#include "server/HTTPSServerListeningThread.h"
#include "server/PlainHttpAnswer.h"
#include "server/WebSocketSessionImpl.h"

namespace zelvio {

template <bool Tls>
TWebSocketSession<Tls>::TWebSocketSession(
    session::tcp::socket Socket, const std::shared_ptr<boost::asio::ssl::context>& TlsContext,
    std::shared_ptr<THTTPSServerThread> Connection, THTTPSServerListeningThread& Owner)
    : TWebSocketSessionBase(Socket.get_executor()),
      Conn(std::move(Connection)),
      Listener(Owner),
      Limits(Conn->Limits),
      TlsCtx(TlsContext),
      Ws(MakeWs(std::move(Socket), TlsContext)),
      WriteTimer(Strand) {}

template <bool Tls>
TWebSocketSession<Tls>::~TWebSocketSession() {}

template <bool Tls>
typename TWebSocketSession<Tls>::TWs TWebSocketSession<Tls>::MakeWs(
    session::tcp::socket Socket, const std::shared_ptr<boost::asio::ssl::context>& TlsContext) {
  if constexpr (Tls)
    return TWs(std::move(Socket), *TlsContext);
  else
    return TWs(std::move(Socket));
}

template <bool Tls>
void TWebSocketSession<Tls>::Start() {
  boost::asio::dispatch(Strand, [S = Self()] { S->DoHandshake(); });
}

// The TLS handshake and the upgrade request share one time-out.
template <bool Tls>
void TWebSocketSession<Tls>::DoHandshake() {
  namespace asio = boost::asio;
  boost::beast::get_lowest_layer(Ws).expires_after(Limits.HandshakeTimeout);
  if constexpr (Tls)
    Ws.next_layer().next_layer().async_handshake(
        asio::ssl::stream_base::server, [S = Self()](error_code Ec) { S->OnHandshake(Ec); });
  else
    DoReadRequest();
}

template <bool Tls>
void TWebSocketSession<Tls>::OnHandshake(const error_code& Ec) {
  if (Ec) return Fail(Ec, "TLS handshake");
  DoReadRequest();
}

template <bool Tls>
void TWebSocketSession<Tls>::DoReadRequest() {
  Parser.emplace();
  Parser->body_limit(session::RequestBodyLimit);
  boost::beast::http::async_read(Ws.next_layer(), HttpBuffer, *Parser,
                                 [S = Self()](error_code Ec, size_t) { S->OnReadRequest(Ec); });
}

template <bool Tls>
void TWebSocketSession<Tls>::OnReadRequest(const error_code& Ec) {
  namespace http = boost::beast::http;
  if (Ec) return Fail(Ec, "read request");
  Request = Parser->release();
  Parser.reset();
  // Header names are compared without regard to letter case.
  const auto Field = Request.find(http::field::origin);
  // No Origin: the request gets no answer at all.
  if (Field == Request.end()) return End();
  Conn->SetOrigin(Trim(std::string(Field->value())));
  if (!boost::beast::websocket::is_upgrade(Request)) return DoAnswerPlain();
  DoAccept();
}

// A request that does not ask for the upgrade: its answer, then close.
template <bool Tls>
void TWebSocketSession<Tls>::DoAnswerPlain() {
  const TSitePermission Permission =
      Listener.OnProbePermission ? Listener.OnProbePermission(Conn->Origin()) : spUnknown;
  auto Res = PlainHttpAnswer(Request, Conn->Origin(), Permission);
  if (!Res) return End();
  boost::beast::http::async_write(Ws.next_layer(), *Res, [S = Self(), Res](error_code Ec, size_t) {
    if (Ec) return S->Fail(Ec, "write answer");
    S->End();
  });
}

}  // namespace zelvio

#define ZELVIO_SESSION_HANDSHAKE(KIND)                                                           \
  template zelvio::TWebSocketSession<KIND>::TWebSocketSession(                                   \
      zelvio::session::tcp::socket, const std::shared_ptr<boost::asio::ssl::context>&,           \
      std::shared_ptr<zelvio::THTTPSServerThread>, zelvio::THTTPSServerListeningThread&);        \
  template zelvio::TWebSocketSession<KIND>::~TWebSocketSession();                                \
  template void zelvio::TWebSocketSession<KIND>::Start();                                        \
  template void zelvio::TWebSocketSession<KIND>::DoHandshake();                                  \
  template void zelvio::TWebSocketSession<KIND>::OnHandshake(const boost::beast::error_code&);   \
  template void zelvio::TWebSocketSession<KIND>::DoReadRequest();                                \
  template void zelvio::TWebSocketSession<KIND>::OnReadRequest(const boost::beast::error_code&); \
  template void zelvio::TWebSocketSession<KIND>::DoAnswerPlain();
