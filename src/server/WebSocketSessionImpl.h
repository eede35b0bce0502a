#pragma once
// The Beast session of one connection: TLS handshake, upgrade, reads, the
// writer and the close. Every step runs on the connection's strand and holds
// the session alive (shared_from_this) while it is pending.
//
// Included only by the session's own units. Its steps are defined in four
// parts (WebSocketSessionHandshake.ipp: construction, the TLS handshake and the
// upgrade request; WebSocketSessionAccept.ipp: the upgrade and the origin;
// WebSocketSessionRead.ipp: reading and the hand-overs;
// WebSocketSessionWrite.ipp: the writer and the end), each instantiated
// for the plain and the TLS kind in a unit of its own, so that no unit
// compiles every Beast template for both stream kinds.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "server/CoalescingStream.h"
#include "server/HTTPSServerThread.h"
#include "server/MessageBuffer.h"
#include "server/ReadAhead.h"
#include "server/WebSocketSession.h"

namespace zelvio {

namespace session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// Bytes asked of the WebSocket layer per read; one read is at most one
// fragment's worth.
constexpr size_t ReadChunk = 64 * 1024;
// The upgrade request carries no body worth keeping.
constexpr uint64_t RequestBodyLimit = 64 * 1024;
// A message being received is reported to the tray at most once per MiB.
constexpr uint64_t ReportEvery = 1 << 20;
// "Try again later": the page cap is reached.
constexpr uint16_t CloseTryAgainLater = 1013;
// A refused page: 403 is no valid close status (browsers would fail the
// connection with 1006), so the refusal uses the application range.
constexpr uint16_t CloseForbidden = 4403;
// A page told to go (refused, too many pages, a message too big) has this
// long to answer the close frame before its socket is closed anyway.
constexpr std::chrono::milliseconds RefusalGrace{500};
// A binary message shorter than this carries no identifier.
constexpr uint64_t PackageMinimum = 15;

std::string SslErrorText(const error_code& Ec);
bool ExpectedEnding(const error_code& Ec);
std::string MiB(uint64_t Bytes);
// What a page is told when its binary message could not be stored.
std::string StorageFailureText(const std::exception& E);

}  // namespace session

template <bool Tls>
class TWebSocketSession final : public TWebSocketSessionBase {
  using error_code = session::error_code;
  using TNextLayer =
      TCoalescingStream<std::conditional_t<Tls, boost::beast::ssl_stream<boost::beast::tcp_stream>,
                                           boost::beast::tcp_stream>>;
  using TWs = boost::beast::websocket::stream<TNextLayer>;

 public:
  TWebSocketSession(session::tcp::socket Socket,
                    const std::shared_ptr<boost::asio::ssl::context>& TlsContext,
                    std::shared_ptr<THTTPSServerThread> Connection,
                    THTTPSServerListeningThread& Owner);
  ~TWebSocketSession() override;

  void Start() override;
  void WriteQueued() override;
  void OriginDecided(bool Accept) override;
  void Abort(const std::string& Why) override;
  void ContinueAfter(std::exception_ptr Error) override;
  void TextsHandled(std::exception_ptr Error) override;
  void BinaryHandled(std::exception_ptr Error) override;

  // --- Handshakes (WebSocketSessionHandshake.ipp, WebSocketSessionAccept.ipp)
  // -------------------------------
  void DoHandshake();
  void OnHandshake(const error_code& Ec);
  void DoReadRequest();
  void OnReadRequest(const error_code& Ec);
  void DoAnswerPlain();
  void DoAccept();
  void OnAccept(const error_code& Ec);
  // While the origin is decided: looks every half second whether the page
  // hung up (POLLRDHUP), so that a closed tab's ask is dropped.
  void WatchPeer();

  // --- Reading (WebSocketSessionRead.ipp) ----------------------------------
  void DoRead();
  void OnRead(const error_code& Ec, size_t N);
  void OnTextBytes(size_t N);
  void HandOverTexts(std::shared_ptr<TTextBatch> Batch);
  void OnBinaryBytes(size_t N);
  void HandOverLostBinary();

  // --- Writing and the end (WebSocketSessionWrite.ipp) ---------------------
  void ArmWriteTimer(std::chrono::steady_clock::time_point Due);
  void OnWriteTimer();
  void OnWrite(const error_code& Ec);
  // Sends a close frame; Grace: the peer's answer is awaited that long at
  // most (a page told to go), otherwise the handshake time-out.
  void DoClose(uint16_t Code, const char* Reason = "", bool Grace = false);
  void Fail(const error_code& Ec, const char* Step);
  void End();

 private:
  static TWs MakeWs(session::tcp::socket Socket,
                    const std::shared_ptr<boost::asio::ssl::context>& TlsContext);

  std::shared_ptr<TWebSocketSession> Self() {
    return std::static_pointer_cast<TWebSocketSession>(shared_from_this());
  }
  std::weak_ptr<TWebSocketSession> Weak() { return Self(); }

  const std::shared_ptr<THTTPSServerThread> Conn;
  THTTPSServerListeningThread& Listener;
  const TConnectionLimits Limits;
  std::shared_ptr<boost::asio::ssl::context> TlsCtx;
  TWs Ws;
  boost::asio::steady_timer WriteTimer;

  // Strand only.
  boost::beast::flat_buffer HttpBuffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> Parser;
  boost::beast::http::request<boost::beast::http::string_body> Request;
  std::vector<char> Chunk = std::vector<char>(session::ReadChunk);
  std::string Text;
  // The connection's decoder, copied when the page is accepted.
  TTextDecoder Decoder;
  TReadAhead Ahead;
  std::shared_ptr<TMessageBuffer> Buffer = std::make_shared<TMessageBuffer>();
  THTTPSServerThread::TFrame Current;
  // The first bytes of a binary message that waits for the texts before it.
  std::optional<size_t> ParkedBinary;
  // A batch failed while its replies were being written: the connection
  // ends with this error when the writer is idle.
  std::exception_ptr EndAfterWrites;
  std::chrono::steady_clock::time_point FrameStarted;
  // A binary message whose storing failed: the rest of its bytes are read
  // and dropped, and the page is told why at its end. Its last 8 bytes and
  // its length, kept for the identifier.
  std::string LostWhy;
  std::string Tail;
  uint64_t LostSize = 0;
  bool TimerArmed = false;
  uint64_t LastReported = 0;
  bool Writing = false;
  bool Reading = false;
  bool Receiving = false;
  bool Losing = false;
  bool PageSlot = false;
  bool Terminated = false;
};

// The factories of the two kinds, each in the unit that instantiates its
// handshakes.
std::shared_ptr<TWebSocketSessionBase> MakePlainWebSocketSession(
    boost::asio::ip::tcp::socket Socket, const std::shared_ptr<THTTPSServerThread>& Connection,
    THTTPSServerListeningThread& Listener);
std::shared_ptr<TWebSocketSessionBase> MakeTlsWebSocketSession(
    boost::asio::ip::tcp::socket Socket, const std::shared_ptr<boost::asio::ssl::context>& Tls,
    const std::shared_ptr<THTTPSServerThread>& Connection, THTTPSServerListeningThread& Listener);

}  // namespace zelvio
