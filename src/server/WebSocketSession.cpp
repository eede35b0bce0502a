#include "server/WebSocketSession.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <optional>
#include <type_traits>

#include "core/KorUtils.h"
#include "server/CoalescingStream.h"
#include "server/HTTPSServerListeningThread.h"
#include "server/HTTPSServerThread.h"
#include "server/MessageBuffer.h"
#include "server/ProbeAnswer.h"

namespace zelvio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// Bytes asked of the WebSocket layer per read; one read is at most one
// fragment's worth.
constexpr size_t ReadChunk = 64 * 1024;
// The upgrade request carries no body worth keeping.
constexpr uint64_t RequestBodyLimit = 64 * 1024;
// A message being received is reported to the tray at most once per MiB.
constexpr uint64_t ReportEvery = 1 << 20;
// Text messages read ahead while the main thread handles the previous ones:
// at most this many, of at most this many bytes together.
constexpr size_t AheadMessages = 64;
constexpr size_t AheadLimit = 1 << 20;
// "Try again later": the page cap is reached.
constexpr uint16_t CloseTryAgainLater = 1013;
// A refused page: 403 is no valid close status (browsers would fail the
// connection with 1006), so the refusal uses the application range.
constexpr uint16_t CloseForbidden = 4403;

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
         Ec == beast::error::timeout;          // handshake or upgrade not finished in time
}

std::string MiB(uint64_t Bytes) { return std::to_string(Bytes >> 20) + " MiB"; }

}  // namespace

// ---------------------------------------------------------------------------
// The Beast session of one connection: TLS handshake, upgrade, reads, the
// writer and the close. Every step runs on the connection's strand and holds
// the session alive (shared_from_this) while it is pending.

template <bool Tls>
class TWebSocketSession final : public TWebSocketSessionBase {
  using TNextLayer = TCoalescingStream<
      std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>;

 public:
  TWebSocketSession(tcp::socket Socket, const std::shared_ptr<asio::ssl::context>& TlsContext,
                    std::shared_ptr<THTTPSServerThread> Connection,
                    THTTPSServerListeningThread& Owner)
      : TWebSocketSessionBase(Socket.get_executor()),
        Conn(std::move(Connection)),
        Listener(Owner),
        Limits(Conn->Limits),
        TlsCtx(TlsContext),
        Ws(MakeWs(std::move(Socket), TlsContext)),
        WriteTimer(Strand) {}

  void Start() override {
    asio::dispatch(Strand, [S = Self()] { S->DoHandshake(); });
  }

  // --- Handshakes ---------------------------------------------------------

  // The TLS handshake and the upgrade request share one time-out.
  void DoHandshake() {
    beast::get_lowest_layer(Ws).expires_after(Limits.HandshakeTimeout);
    if constexpr (Tls)
      Ws.next_layer().next_layer().async_handshake(
          asio::ssl::stream_base::server, [S = Self()](error_code Ec) { S->OnHandshake(Ec); });
    else
      DoReadRequest();
  }

  void OnHandshake(const error_code& Ec) {
    if (Ec) return Fail(Ec, "TLS handshake");
    DoReadRequest();
  }

  void DoReadRequest() {
    Parser.emplace();
    Parser->body_limit(RequestBodyLimit);
    http::async_read(Ws.next_layer(), HttpBuffer, *Parser,
                     [S = Self()](error_code Ec, size_t) { S->OnReadRequest(Ec); });
  }

  void OnReadRequest(const error_code& Ec) {
    if (Ec) return Fail(Ec, "read request");
    Request = Parser->release();
    Parser.reset();
    // Header names are compared without regard to letter case.
    const auto Field = Request.find(http::field::origin);
    // No Origin: the request gets no answer at all.
    if (Field == Request.end()) return End();
    Conn->SetOrigin(Trim(std::string(Field->value())));
    if (!websocket::is_upgrade(Request)) {
      if (Request.method() == http::verb::get && Request.target() == "/") return DoAnswerProbe();
      return DoRefusePlainRequest();
    }

    PageSlot = Listener.TakePageSlot();
    if (!PageSlot)
      Listener.RaiseError("Too many open pages (" + std::to_string(Listener.MaxPages) +
                          "): a new page of " + Conn->Origin() + " was refused");
    DoAccept();
  }

  // A request that does not ask for the WebSocket upgrade: 400, then close.
  void DoRefusePlainRequest() {
    auto Res = std::make_shared<http::response<http::string_body>>(http::status::bad_request,
                                                                   Request.version());
    Res->set(http::field::server, "Zelvio");
    Res->set(http::field::content_type, "text/plain");
    Res->keep_alive(false);
    Res->body() = "WebSocket upgrade expected\n";
    Res->prepare_payload();
    http::async_write(Ws.next_layer(), *Res, [S = Self(), Res](error_code Ec, size_t) {
      if (Ec) return S->Fail(Ec, "write answer");
      S->End();
    });
  }

  // A page asking, with a plain GET of "/", whether the service is there:
  // its name and version, readable by that page (CORS), and nothing else.
  void DoAnswerProbe() {
    const TSitePermission Permission =
        Listener.OnProbePermission ? Listener.OnProbePermission(Conn->Origin()) : spUnknown;
    const std::string Body = ProbeAnswerBody(Conn->Origin(), Permission, VersionText());
    if (Body.empty()) return End();
    auto Res =
        std::make_shared<http::response<http::string_body>>(http::status::ok, Request.version());
    Res->set(http::field::server, "Zelvio");
    Res->set(http::field::content_type, "application/json");
    Res->set(http::field::access_control_allow_origin, Conn->Origin());
    Res->set(http::field::vary, "Origin");
    Res->set(http::field::cache_control, "no-store");
    Res->keep_alive(false);
    Res->body() = Body;
    Res->prepare_payload();
    http::async_write(Ws.next_layer(), *Res, [S = Self(), Res](error_code Ec, size_t) {
      if (Ec) return S->Fail(Ec, "write answer");
      S->End();
    });
  }

  void DoAccept() {
    // Both limits are counted here as the bytes come (1009 beyond them);
    // Beast's own check is only a backstop.
    Ws.read_message_max(
        static_cast<size_t>(std::max(Limits.MaxBinaryMessage, Limits.MaxTextMessage)));
    Ws.auto_fragment(false);
    Ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& Res) { Res.set(http::field::server, "Zelvio"); }));
    // The upgrade answer and the close handshake keep a time-out; an idle
    // page stays open and the server sends no pings.
    beast::get_lowest_layer(Ws).expires_never();
    websocket::stream_base::timeout Timeouts{};
    Timeouts.handshake_timeout = Limits.HandshakeTimeout;
    Timeouts.idle_timeout = websocket::stream_base::none();
    Timeouts.keep_alive_pings = false;
    Ws.set_option(Timeouts);
    Ws.async_accept(Request, [S = Self()](error_code Ec) { S->OnAccept(Ec); });
  }

  void OnAccept(const error_code& Ec) {
    if (Ec) return Fail(Ec, "upgrade");
    Listener.LeaveHandshakes(*Conn);
    if (!PageSlot) {
      Conn->MoveTo(TConnectionPhase::cpClosing);
      return DoClose(CloseTryAgainLater);
    }
    Conn->MoveTo(TConnectionPhase::cpCheckingOrigin);
    Conn->CheckOrigin();
  }

  void OriginDecided(bool Accept) override {
    if (Conn->Phase() != TConnectionPhase::cpCheckingOrigin) return;
    if (Accept) {
      Conn->MoveTo(TConnectionPhase::cpOpen);
      return DoRead();
    }
    // Refused: the page's library tells this close from a network failure.
    Conn->MoveTo(TConnectionPhase::cpClosing);
    DoClose(CloseForbidden, "Forbidden");
  }

  // --- Reading ------------------------------------------------------------

  // At most one read is outstanding; it is asked for again wherever reading
  // may go on.
  void DoRead() {
    if (Reading) return;
    Reading = true;
    Ws.async_read_some(asio::buffer(Chunk.data(), Chunk.size()),
                       [S = Self()](error_code Ec, size_t N) { S->OnRead(Ec, N); });
  }

  void OnRead(const error_code& Ec, size_t N) {
    Reading = false;
    if (Ec) return Fail(Ec, "read");
    if (Ws.got_text()) return OnTextBytes(N);
    // A binary message waits until every text message before it has been
    // handled: its bytes stay in Chunk and nothing more is read meanwhile.
    if (TextsHandingOver || !Ahead.empty()) {
      ParkedBinary = N;
      return;
    }
    OnBinaryBytes(N);
  }

  void OnTextBytes(size_t N) {
    if (Text.size() + N > Limits.MaxTextMessage) {
      std::string().swap(Text);
      Listener.RaiseError("A text message of more than " + MiB(Limits.MaxTextMessage) +
                          " was refused");
      Conn->MoveTo(TConnectionPhase::cpClosing);
      return DoClose(static_cast<uint16_t>(websocket::close_code::too_big));
    }
    Text.append(Chunk.data(), N);
    if (!Ws.is_message_done()) return DoRead();
    std::string Message;
    Message.swap(Text);
    // An empty text message produces no event.
    if (Message.empty()) return DoRead();
    if (!TextsHandingOver) {
      std::vector<std::string> Batch;
      Batch.push_back(std::move(Message));
      HandOverTexts(std::move(Batch));
      return DoRead();
    }
    // Read ahead while the main thread handles the previous messages, up to
    // the batch's bounds; reading goes on when the batch has been handed
    // over.
    AheadBytes += Message.size();
    Ahead.push_back(std::move(Message));
    if (Ahead.size() < AheadMessages && AheadBytes < AheadLimit) DoRead();
  }

  // The main thread handles the messages one after another, in order. One
  // that ends the connection (an error, or a request to end it) drops the
  // rest, as if they had never been read.
  void HandOverTexts(std::vector<std::string> Batch) {
    TextsHandingOver = true;
    Conn->HandOver(
        [C = Conn.get(), Batch = std::move(Batch)] {
          C->BeginBatch();
          struct TEnd {
            THTTPSServerThread* C;
            ~TEnd() { C->EndBatch(); }
          } End{C};
          for (size_t I = 0; I < Batch.size(); ++I) {
            if (I > 0 && C->Ending()) break;
            if (C->OnTextMessage) C->OnTextMessage(Batch[I]);
          }
        },
        [](TWebSocketSessionBase& S, std::exception_ptr Error) { S.TextsHandled(Error); });
  }

  void TextsHandled(std::exception_ptr Error) override {
    TextsHandingOver = false;
    // The replies of the batch (the writer was not woken for them). After a
    // failed message the connection ends once the replies before it are out.
    WriteQueued();
    if (Error) {
      if (!Writing) return ContinueAfter(Error);
      EndAfterWrites = Error;
      return;
    }
    if (!Ahead.empty()) {
      std::vector<std::string> Batch;
      Batch.swap(Ahead);
      AheadBytes = 0;
      HandOverTexts(std::move(Batch));
      if (!ParkedBinary) DoRead();
      return;
    }
    if (ParkedBinary) {
      const size_t N = *ParkedBinary;
      ParkedBinary.reset();
      return OnBinaryBytes(N);
    }
    DoRead();
  }

  void OnBinaryBytes(size_t N) {
    if (Buffer->MessageSize() + N > Limits.MaxBinaryMessage) {
      Listener.RaiseError("A binary message of more than " +
                          std::to_string(Limits.MaxBinaryMessage) + " bytes was refused");
      Conn->MoveTo(TConnectionPhase::cpClosing);
      return DoClose(static_cast<uint16_t>(websocket::close_code::too_big));
    }
    if (N > 0) {
      try {
        Buffer->Append(Chunk.data(), N);
      } catch (const std::exception& E) {
        Listener.RaiseError(E.what());
        return End();
      }
      // The first bytes, then at most once per MiB.
      const uint64_t Size = Buffer->MessageSize();
      if (!Receiving || Size - LastReported >= ReportEvery) {
        Receiving = true;
        LastReported = Size;
        Conn->RaiseState(TServerState::ssReceivingData);
      }
    }
    if (!Ws.is_message_done()) return DoRead();

    TStream* Message = nullptr;
    try {
      Message = Buffer->Complete();
    } catch (const std::exception& E) {
      Listener.RaiseError(E.what());
      return End();
    }
    // An empty binary message produces no event.
    if (Message == nullptr) return BinaryHandled(nullptr);
    Conn->SetBufferFileName(Buffer->FileName());
    // The buffer goes with the hand-over: a handler may still read it when
    // the connection ends.
    Conn->HandOver(
        [C = Conn.get(), Keep = Buffer, Message] {
          if (C->OnBinaryMessage) C->OnBinaryMessage(*Message);
        },
        [](TWebSocketSessionBase& S, std::exception_ptr Error) { S.BinaryHandled(Error); });
  }

  void BinaryHandled(std::exception_ptr Error) override {
    try {
      Buffer->Clear();
    } catch (const std::exception&) {
      if (!Error) Error = std::current_exception();
    }
    if (Receiving) {
      Receiving = false;
      Conn->RaiseState(TServerState::ssRunning);
    }
    ContinueAfter(Error);
  }

  void ContinueAfter(std::exception_ptr Error) override {
    if (!Error) return DoRead();
    try {
      std::rethrow_exception(Error);
    } catch (const EHandOverCancelled&) {
    } catch (const std::exception& E) {
      Listener.RaiseError(std::string("Connection ended by an error: ") + E.what());
    } catch (...) {
      Listener.RaiseError("Connection ended by an error");
    }
    End();
  }

  // --- Writing ------------------------------------------------------------

  // One write in flight; queued frames follow each other without a pause.
  // While more frames wait behind the one being written its bytes are held
  // back, so that a run of small frames (the replies to a batch of
  // requests) leaves in one write rather than one send each.
  void WriteQueued() override {
    if (Writing) return;
    bool More = false;
    // Takes the writer's place too when a batch only queued its replies.
    if (!Conn->TakeFrame(Current, More)) return;
    if (More) Ws.next_layer().HoldNext();
    Writing = true;
    Ws.binary(Current.Binary);
    // Each frame has the time-out from its own start; one timer serves a run
    // of frames (re-arming it for every small frame costs more than the
    // frame).
    FrameStarted = std::chrono::steady_clock::now();
    if (!TimerArmed) ArmWriteTimer(FrameStarted + Limits.SendTimeout);
    Ws.async_write(asio::buffer(Current.Bytes.data(), Current.Bytes.size()),
                   [S = Self()](error_code Ec, size_t) { S->OnWrite(Ec); });
  }

  void ArmWriteTimer(std::chrono::steady_clock::time_point Due) {
    TimerArmed = true;
    WriteTimer.expires_at(Due);
    WriteTimer.async_wait([W = Weak()](error_code Ec) {
      auto S = W.lock();
      if (!S) return;
      S->TimerArmed = false;
      if (!Ec) S->OnWriteTimer();
    });
  }

  // The writer idle: the timer stops. The frame being written started less
  // than the time-out ago: it waits for that frame's due time.
  void OnWriteTimer() {
    if (!Writing) return;
    const auto Due = FrameStarted + Limits.SendTimeout;
    if (std::chrono::steady_clock::now() < Due) return ArmWriteTimer(Due);
    Abort("A page does not read its replies: nothing could be sent to it for " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(Limits.SendTimeout).count()) +
          " s; the page is disconnected");
  }

  void OnWrite(const error_code& Ec) {
    Writing = false;
    Conn->FrameWritten(Current.Bytes.size());
    Current = {};
    if (Ec) return Fail(Ec, "write");
    WriteQueued();
    if (!Writing && EndAfterWrites) {
      std::exception_ptr Error;
      std::swap(Error, EndAfterWrites);
      ContinueAfter(Error);
    }
  }

  // --- The end ------------------------------------------------------------

  void DoClose(uint16_t Code, const char* Reason = "") {
    websocket::close_reason Why(Code);
    Why.reason = Reason;
    Ws.async_close(Why, [S = Self()](error_code Ec) {
      if (Ec) return S->Fail(Ec, "close");
      S->End();
    });
  }

  void Abort(const std::string& Why) override {
    // After the end the listener may be gone (a late time-out).
    if (Conn->Phase() == TConnectionPhase::cpEnded) return;
    if (Why.empty())
      Terminated = true;
    else
      Listener.RaiseError(Why);
    End();
  }

  // Error check of every step: expected endings are quiet, TLS errors get
  // their own text, the rest names the step. The connection then ends.
  void Fail(const error_code& Ec, const char* Step) {
    if (Conn->Phase() == TConnectionPhase::cpEnded) return;
    if (!ExpectedEnding(Ec)) {
      if (Ec.category() == asio::error::get_ssl_category())
        Listener.RaiseError(SslErrorText(Ec));
      else
        Listener.RaiseError(std::string("Connection error (") + Step + "): " + Ec.message());
    }
    End();
  }

  // Closes everything once: the socket (pending steps complete with
  // operation_aborted), the buffer file, the page slot; the client goes to
  // the main thread; the listener forgets the connection last (after that it
  // may be gone).
  void End() {
    if (!Conn->EnterEnded()) return;
    error_code Ignored;
    beast::get_lowest_layer(Ws).socket().close(Ignored);
    beast::get_lowest_layer(Ws).expires_never();
    WriteTimer.cancel();
    Buffer->Unlink();
    // A message cut short must not leave the status at "receiving".
    if (Receiving && !Terminated) Conn->RaiseState(TServerState::ssRunning);
    Receiving = false;
    if (PageSlot) Listener.ReleasePageSlot();
    PageSlot = false;
    Listener.LeaveHandshakes(*Conn);
    Listener.ConnectionEnded(*Conn);
  }

 private:
  static websocket::stream<TNextLayer> MakeWs(
      tcp::socket Socket, const std::shared_ptr<asio::ssl::context>& TlsContext) {
    if constexpr (Tls)
      return websocket::stream<TNextLayer>(std::move(Socket), *TlsContext);
    else
      return websocket::stream<TNextLayer>(std::move(Socket));
  }

  std::shared_ptr<TWebSocketSession> Self() {
    return std::static_pointer_cast<TWebSocketSession>(shared_from_this());
  }
  std::weak_ptr<TWebSocketSession> Weak() { return Self(); }

  const std::shared_ptr<THTTPSServerThread> Conn;
  THTTPSServerListeningThread& Listener;
  const TConnectionLimits Limits;
  std::shared_ptr<asio::ssl::context> TlsCtx;
  websocket::stream<TNextLayer> Ws;
  asio::steady_timer WriteTimer;

  // Strand only.
  beast::flat_buffer HttpBuffer;
  std::optional<http::request_parser<http::string_body>> Parser;
  http::request<http::string_body> Request;
  std::vector<char> Chunk = std::vector<char>(ReadChunk);
  std::string Text;
  std::shared_ptr<TMessageBuffer> Buffer = std::make_shared<TMessageBuffer>();
  THTTPSServerThread::TFrame Current;
  // Text messages read while a batch is with the main thread.
  std::vector<std::string> Ahead;
  size_t AheadBytes = 0;
  // The first bytes of a binary message that waits for the texts before it.
  std::optional<size_t> ParkedBinary;
  // A batch failed while its replies were being written: the connection
  // ends with this error when the writer is idle.
  std::exception_ptr EndAfterWrites;
  std::chrono::steady_clock::time_point FrameStarted;
  bool TimerArmed = false;
  uint64_t LastReported = 0;
  bool Writing = false;
  bool Reading = false;
  bool TextsHandingOver = false;
  bool Receiving = false;
  bool PageSlot = false;
  bool Terminated = false;
};

std::shared_ptr<TWebSocketSessionBase> MakeWebSocketSession(
    tcp::socket Socket, const std::shared_ptr<asio::ssl::context>& Tls,
    const std::shared_ptr<THTTPSServerThread>& Connection, THTTPSServerListeningThread& Listener) {
  std::shared_ptr<TWebSocketSessionBase> Session;
  if (Tls)
    Session =
        std::make_shared<TWebSocketSession<true>>(std::move(Socket), Tls, Connection, Listener);
  else
    Session =
        std::make_shared<TWebSocketSession<false>>(std::move(Socket), Tls, Connection, Listener);
  Connection->AttachSession(Session);
  return Session;
}

}  // namespace zelvio
