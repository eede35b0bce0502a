#include "server/ServerThread.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "core/KorUtils.h"
#include "server/TlsContext.h"

namespace zelvio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// Bytes asked of the WebSocket layer per read; one read is one fragment.
constexpr size_t ReadChunk = 64 * 1024;
// The upgrade request carries no body worth keeping.
constexpr uint64_t RequestBodyLimit = 64 * 1024;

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
         Ec == asio::error::bad_descriptor ||  // socket already closed by the end of the run
         Ec == beast::error::timeout;          // handshake or upgrade not finished in time
}

std::unique_ptr<TFileStream> CreateBufferFile() {
  // The name is free when looked up; another connection may take it before
  // we create it, so create exclusively and look again if it was taken.
  for (int Attempt = 0;; ++Attempt) {
    const std::string Name = TempFolder() + GetUniqueTempName();
    try {
      return std::make_unique<TFileStream>(Name, TFileStream::TMode::fmCreateExclusive);
    } catch (const std::system_error& E) {
      if (E.code() != std::errc::file_exists || Attempt >= 100) throw;
    }
  }
}

// The dispatcher of a connection, released exactly once by whoever gets to
// it first (the main thread, or the connection after a cancelled hand-over).
struct TClientHolder {
  std::mutex Lock;
  std::shared_ptr<TConnectionClient> Client;
  void Release() {
    std::shared_ptr<TConnectionClient> C;
    {
      std::lock_guard G(Lock);
      C.swap(Client);
    }
    if (C) C->ConnectionEnded();
  }
};

// One send waiting for its turn; the caller's bytes are borrowed while the
// caller waits, copied when it does not.
struct TSendItem {
  std::string Owned;
  std::string_view Bytes;
  bool Binary = false;
  std::promise<void> Written;
  bool Resolved = false;
  void Resolve() {
    if (!Resolved) {
      Resolved = true;
      Written.set_value();
    }
  }
};

}  // namespace

struct THTTPSServerListeningThread::TIo {
  asio::io_context Ioc{1};
  tcp::acceptor Acceptor{Ioc};
  asio::steady_timer RetryTimer{Ioc};
  std::shared_ptr<asio::ssl::context> Tls;
};

// ---------------------------------------------------------------------------
// A connection: its own thread runs its own io_context, so that reads on it
// and sends posted from other threads never overlap. Tls chooses TLS or a
// plain TCP stream under the WebSocket.

template <bool Tls>
class TServerConnection final : public THTTPSServerThread {
  using TNextLayer =
      std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  TServerConnection(THTTPSServerListeningThread& Owner, TMainThread& MainThread,
                    tcp::socket::native_handle_type Fd,
                    const std::shared_ptr<asio::ssl::context>& TlsContext)
      : Listener(Owner),
        Main(MainThread),
        TlsCtx(TlsContext),
        Ws(MakeWs(Ioc, Fd, TlsContext)),
        Buffer(CreateBufferFile()),
        BufferName(Buffer->FileName()) {}

  ~TServerConnection() override {
    // The run has ended (the listener joined the thread); the buffer file is
    // normally gone already.
    if (!BufferDeleted) ::unlink(BufferName.c_str());
  }

  void StartThread() {
    Thread = std::thread([this] { Run(); });
  }

  void SendText(const std::string& Text) override { Send(Text, false); }
  void SendBinary(std::string_view Bytes) override { Send(Bytes, true); }

  void SetClient(std::shared_ptr<TConnectionClient> C) override {
    {
      std::lock_guard G(ClientLock);
      if (!ClientGone) {
        Client = std::move(C);
        return;
      }
    }
    // The connection has already ended: release it at once.
    if (C) C->ConnectionEnded();
  }

  void Terminate() override {
    PostToConnection([W = Weak()] {
      if (auto S = W.lock()) S->OnTerminate();
    });
  }

  std::string Origin() const override {
    std::lock_guard G(OriginLock);
    return OriginText;
  }
  std::string BufferFileName() const override { return BufferName; }

  uint64_t MaxMessageSize = 0;
  std::chrono::milliseconds HandshakeTimeout{30000};

 private:
  using TSelfPtr = std::shared_ptr<TServerConnection>;
  using TWeakPtr = std::weak_ptr<TServerConnection>;

  static websocket::stream<TNextLayer> MakeWs(
      asio::io_context& Ioc, tcp::socket::native_handle_type Fd,
      const std::shared_ptr<asio::ssl::context>& TlsContext) {
    tcp::socket Socket(Ioc, tcp::v4(), Fd);
    if constexpr (Tls)
      return websocket::stream<TNextLayer>(std::move(Socket), *TlsContext);
    else
      return websocket::stream<TNextLayer>(std::move(Socket));
  }

  TWeakPtr Weak() { return std::static_pointer_cast<TServerConnection>(shared_from_this()); }

  // Any thread. Runs F on the connection's thread unless its run is over.
  template <class F>
  bool PostToConnection(F&& Fn) {
    std::lock_guard G(PostLock);
    if (!Accepting) return false;
    asio::post(Ioc, std::forward<F>(Fn));
    return true;
  }

  // --- The thread -------------------------------------------------------

  void Run() {
    KeepRunning.emplace(Ioc.get_executor());
    asio::dispatch(Ioc, [this] { Begin(); });
    Ioc.run();
    {
      std::lock_guard G(PostLock);
      Accepting = false;
    }
    // Whatever was posted before the door closed still runs (sends get
    // released, late completions are dropped).
    Ioc.restart();
    Ioc.poll();
    Listener.ConnectionFinished(this);
  }

  // --- Hand-over to the main thread ---------------------------------------

  // Connection thread. Runs Work on the main thread; Then runs back on this
  // thread with its outcome, unless the connection has ended meanwhile.
  // Nothing is read until Then runs.
  void HandOver(std::function<void()> Work, std::function<void(std::exception_ptr)> Then) {
    TWeakPtr W = Weak();
    Main.Post(
        [W, Work = std::move(Work)] {
          auto S = W.lock();
          if (S && !S->Abandoned.load(std::memory_order_acquire)) Work();
        },
        [W, Then = std::move(Then)](std::exception_ptr Error) {
          if (auto S = W.lock())
            S->PostToConnection([W, Then, Error] {
              auto S = W.lock();
              if (S && !S->Ended) Then(Error);
            });
        });
  }

  // Connection thread. Hands over an event whose outcome nobody waits for.
  void Notify(std::function<void()> Work) { Main.Post(std::move(Work), nullptr); }

  void RaiseState(TServerState S, std::function<void(std::exception_ptr)> Then) {
    State = S;
    HandOver(
        [this, S] {
          if (OnServerState) OnServerState(S);
        },
        std::move(Then));
  }

  void RaiseError(const std::string& Text) {
    if (OnServerError) Notify([Cb = OnServerError, Text] { Cb(Text); });
  }

  // Error check of every step: expected endings are quiet, TLS errors get
  // their own text, the rest names the step.
  void Fail(const error_code& Ec, const char* Step) {
    if (ExpectedEnding(Ec) || Ended) return;
    if (Ec.category() == asio::error::get_ssl_category())
      RaiseError(SslErrorText(Ec));
    else
      RaiseError(std::string("Connection error (") + Step + "): " + Ec.message());
  }

  // Then-step of event hand-overs: an error raised on the main thread ends
  // the connection without a reply; otherwise reading goes on.
  void ContinueAfter(std::exception_ptr Error) {
    if (Error) {
      try {
        std::rethrow_exception(Error);
      } catch (const EHandOverCancelled&) {
      } catch (const std::exception& E) {
        RaiseError(std::string("Connection ended by an error: ") + E.what());
      } catch (...) {
        RaiseError("Connection ended by an error");
      }
      End();
      return;
    }
    DoRead();
  }

  // --- Handshakes ---------------------------------------------------------

  void Begin() {
    if (Ended) return;
    beast::get_lowest_layer(Ws).expires_after(HandshakeTimeout);
    if constexpr (Tls) {
      Ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                      [this, S = Self()](error_code Ec) {
                                        if (Ec) {
                                          Fail(Ec, "TLS handshake");
                                          return End();
                                        }
                                        ReadRequest();
                                      });
    } else {
      ReadRequest();
    }
  }

  void ReadRequest() {
    Parser.emplace();
    Parser->body_limit(RequestBodyLimit);
    http::async_read(Ws.next_layer(), HttpBuffer, *Parser,
                     [this, S = Self()](error_code Ec, size_t) {
                       if (Ec) {
                         Fail(Ec, "read request");
                         return End();
                       }
                       OnRequest();
                     });
  }

  void OnRequest() {
    Request = Parser->release();
    Parser.reset();
    // Header names are compared without regard to letter case.
    const auto Field = Request.find(http::field::origin);
    if (Field == Request.end()) {
      // No Origin: the request gets no answer at all.
      End();
      return;
    }
    {
      std::lock_guard G(OriginLock);
      OriginText = Trim(std::string(Field->value()));
    }
    if (!websocket::is_upgrade(Request)) {
      RefusePlainRequest();
      return;
    }

    Ws.read_message_max(static_cast<size_t>(MaxMessageSize));
    Ws.auto_fragment(false);
    Ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& Res) { Res.set(http::field::server, "Zelvio"); }));
    // The upgrade answer and the close handshake keep their own time-out;
    // an idle connection stays open and the server sends no pings.
    beast::get_lowest_layer(Ws).expires_never();
    websocket::stream_base::timeout Timeouts{};
    Timeouts.handshake_timeout = HandshakeTimeout;
    Timeouts.idle_timeout = websocket::stream_base::none();
    Timeouts.keep_alive_pings = false;
    Ws.set_option(Timeouts);
    Ws.async_accept(Request, [this, S = Self()](error_code Ec) {
      if (Ec) {
        Fail(Ec, "upgrade");
        return End();
      }
      Upgraded = true;
      CheckOrigin();
    });
  }

  // A request that does not ask for the WebSocket upgrade: 400, then close.
  void RefusePlainRequest() {
    auto Res = std::make_shared<http::response<http::string_body>>(http::status::bad_request,
                                                                   Request.version());
    Res->set(http::field::server, "Zelvio");
    Res->set(http::field::content_type, "text/plain");
    Res->keep_alive(false);
    Res->body() = "WebSocket upgrade expected\n";
    Res->prepare_payload();
    http::async_write(Ws.next_layer(), *Res, [this, S = Self(), Res](error_code Ec, size_t) {
      if (Ec) Fail(Ec, "write answer");
      End();
    });
  }

  // The origin check runs on the main thread; its answer may come later (a
  // dialog), from any thread: until then nothing is read.
  void CheckOrigin() {
    struct TDecision {
      std::mutex Lock;
      bool Decided = false, Accept = false, HandedBack = false;
    };
    auto Decision = std::make_shared<TDecision>();
    TOriginDecision Decide = [W = Weak(), Decision](bool Accept) {
      {
        std::lock_guard G(Decision->Lock);
        if (Decision->Decided) return;
        Decision->Decided = true;
        Decision->Accept = Accept;
        // Still inside the hand-over: its completion carries the answer.
        if (!Decision->HandedBack) return;
      }
      if (auto S = W.lock())
        S->PostToConnection([W, Accept] {
          auto S = W.lock();
          if (S && !S->Ended) S->AfterOrigin(nullptr, Accept);
        });
    };
    HandOver(
        [this, Decide] {
          if (OnCheckOrigin)
            OnCheckOrigin(Origin(), *this, DecryptCert, Decide);
          else
            Decide(true);
        },
        [this, Decision](std::exception_ptr Error) {
          bool Decided, Accept;
          {
            std::lock_guard G(Decision->Lock);
            Decision->HandedBack = true;
            Decided = Decision->Decided;
            Accept = Decision->Accept;
          }
          if (Error || Decided) AfterOrigin(Error, Accept);
        });
  }

  void AfterOrigin(std::exception_ptr Error, bool Accept) {
    if (Error || Accept) return ContinueAfter(Error);
    // Refused: close status 403 (the HTTP code, as the pages expect).
    Ws.async_close(websocket::close_reason(std::uint16_t{403}), [this, S = Self()](error_code Ec) {
      if (Ec) Fail(Ec, "close");
      End();
    });
  }

  // --- Reading ------------------------------------------------------------

  void DoRead() {
    if (Ended) return;
    Ws.async_read_some(asio::buffer(Chunk.data(), Chunk.size()),
                       [this, S = Self()](error_code Ec, size_t N) {
                         if (Ec) {
                           Fail(Ec, "read");
                           return End();
                         }
                         if (Ws.got_text())
                           OnTextFragment(N);
                         else
                           OnBinaryFragment(N);
                       });
  }

  void OnTextFragment(size_t N) {
    Text.append(Chunk.data(), N);
    if (!Ws.is_message_done()) return DoRead();
    std::string Message;
    Message.swap(Text);
    // An empty text message produces no event.
    if (Message.empty()) return DoRead();
    HandOver(
        [this, Message = std::move(Message)] {
          if (OnTextMessage) OnTextMessage(Message);
        },
        [this](std::exception_ptr Error) { ContinueAfter(Error); });
  }

  void OnBinaryFragment(size_t N) {
    try {
      if (N > 0) Buffer->Write(Chunk.data(), N);
    } catch (const std::exception& E) {
      RaiseError(E.what());
      End();
      return;
    }
    const bool Final = Ws.is_message_done();
    RaiseState(TServerState::ssReceivingData, [this, Final](std::exception_ptr Error) {
      if (Error || !Final) return ContinueAfter(Error);
      DeliverBinary();
    });
  }

  void DeliverBinary() {
    const auto Finish = [this](std::exception_ptr Error) {
      try {
        Buffer->Seek(0, TSeekOrigin::soBeginning);
        Buffer->Truncate(0);
      } catch (const std::exception& E) {
        if (!Error) Error = std::current_exception();
      }
      if (Error) return ContinueAfter(Error);
      RaiseState(TServerState::ssRunning, [this](std::exception_ptr E) { ContinueAfter(E); });
    };
    if (Buffer->Size() == 0) return Finish(nullptr);
    HandOver(
        [this] {
          Buffer->Seek(0, TSeekOrigin::soBeginning);
          if (OnBinaryMessage) OnBinaryMessage(*Buffer);
        },
        Finish);
  }

  // --- Sending ------------------------------------------------------------

  void Send(std::string_view Bytes, bool Binary) {
    auto Item = std::make_shared<TSendItem>();
    Item->Binary = Binary;
    // On the connection's own thread nobody may wait: keep a copy.
    const bool Own = Ioc.get_executor().running_in_this_thread();
    if (Own) {
      Item->Owned.assign(Bytes);
      Item->Bytes = Item->Owned;
    } else {
      Item->Bytes = Bytes;
    }
    auto Written = Item->Written.get_future();
    const bool Posted = PostToConnection([W = Weak(), Item] {
      auto S = W.lock();
      if (!S) return Item->Resolve();
      S->Enqueue(Item);
    });
    // After the end of the connection the message is dropped.
    if (Posted && !Own) Written.wait();
  }

  void Enqueue(const std::shared_ptr<TSendItem>& Item) {
    if (Ended || !Upgraded) return Item->Resolve();
    SendQueue.push_back(Item);
    if (!Writing) DoWrite();
  }

  void DoWrite() {
    Writing = true;
    const auto& Item = SendQueue.front();
    Ws.binary(Item->Binary);
    Ws.async_write(asio::buffer(Item->Bytes.data(), Item->Bytes.size()),
                   [this, S = Self()](error_code Ec, size_t) {
                     Writing = false;
                     SendQueue.front()->Resolve();
                     SendQueue.pop_front();
                     if (Ec) {
                       Fail(Ec, "write");
                       return End();
                     }
                     if (!SendQueue.empty() && !Ended) DoWrite();
                   });
  }

  // --- The end ------------------------------------------------------------

  void OnTerminate() {
    Terminated = true;
    Abandoned.store(true, std::memory_order_release);
    if (!Ended)
      End();
    else if (WaitingForClient)
      // The client's release was handed to the main thread; it is abandoned
      // with the connection (the holder still releases it exactly once).
      Finish();
    // A timer of the closed WebSocket (the close handshake's time-out) may
    // still be armed and would keep the thread for up to its full length:
    // stop now; the run's final poll completes what is already done (and a
    // second Terminate met there must not stop that poll).
    if (!Stopped) {
      Stopped = true;
      Ioc.stop();
    }
  }

  // Connection thread. Closes everything once; the thread ends when the
  // client is released and every pending operation has completed.
  void End() {
    if (Ended) return;
    Ended = true;
    // Events still queued for the main thread are dropped.
    Abandoned.store(true, std::memory_order_release);
    beast::get_lowest_layer(Ws).close();
    // Sends not yet started are dropped; the one in flight completes with an
    // error from the closed socket.
    for (size_t I = Writing ? 1 : 0; I < SendQueue.size(); ++I) SendQueue[I]->Resolve();
    if (Writing)
      SendQueue.resize(1);
    else
      SendQueue.clear();

    if (!BufferDeleted) {
      ::unlink(BufferName.c_str());
      BufferDeleted = true;
    }
    // A message cut short must not leave the status at "receiving".
    if (State == TServerState::ssReceivingData && !Terminated && OnServerState)
      Notify([Cb = OnServerState] { Cb(TServerState::ssRunning); });
    ReleaseClient();
  }

  void ReleaseClient() {
    auto Holder = std::make_shared<TClientHolder>();
    {
      std::lock_guard G(ClientLock);
      ClientGone = true;
      Holder->Client = std::move(Client);
    }
    if (!Holder->Client) return Finish();
    WaitingForClient = !Terminated;
    TWeakPtr W = Weak();
    Main.Post([Holder] { Holder->Release(); },
              [W, Holder](std::exception_ptr Error) {
                auto S = W.lock();
                // Cancelled at shutdown: release on the connection's thread, or
                // here when that thread is gone.
                if (Error && !(S && S->PostToConnection([Holder] { Holder->Release(); })))
                  Holder->Release();
                if (S)
                  S->PostToConnection([W] {
                    if (auto S = W.lock()) S->Finish();
                  });
              });
    if (!WaitingForClient) Finish();
  }

  void Finish() {
    WaitingForClient = false;
    KeepRunning.reset();
  }

  TSelfPtr Self() { return std::static_pointer_cast<TServerConnection>(shared_from_this()); }

  THTTPSServerListeningThread& Listener;
  TMainThread& Main;
  std::shared_ptr<asio::ssl::context> TlsCtx;
  asio::io_context Ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> KeepRunning;
  websocket::stream<TNextLayer> Ws;

  std::mutex PostLock;
  bool Accepting = true;  // under PostLock

  std::unique_ptr<TFileStream> Buffer;
  const std::string BufferName;
  bool BufferDeleted = false;

  mutable std::mutex OriginLock;
  std::string OriginText;

  std::mutex ClientLock;
  std::shared_ptr<TConnectionClient> Client;
  bool ClientGone = false;

  std::atomic<bool> Abandoned{false};

  // Connection thread only.
  beast::flat_buffer HttpBuffer;
  std::optional<http::request_parser<http::string_body>> Parser;
  http::request<http::string_body> Request;
  std::vector<char> Chunk = std::vector<char>(ReadChunk);
  std::string Text;
  std::deque<std::shared_ptr<TSendItem>> SendQueue;
  TServerState State = TServerState::ssRunning;
  bool Upgraded = false;
  bool Writing = false;
  bool Ended = false;
  bool Terminated = false;
  bool Stopped = false;
  bool WaitingForClient = false;
};

// ---------------------------------------------------------------------------

THTTPSServerThread::~THTTPSServerThread() {
  if (Thread.joinable()) {
    if (Thread.get_id() == std::this_thread::get_id())
      Thread.detach();
    else
      Thread.join();
  }
}

void THTTPSServerThread::Join() {
  if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) Thread.join();
}

THTTPSServerListeningThread::THTTPSServerListeningThread(uint16_t Port, TMainThread& MainThread)
    : ListenPort(Port), Main(MainThread), Io(std::make_unique<TIo>()) {}

THTTPSServerListeningThread::~THTTPSServerListeningThread() {
  Terminate();
  if (Thread.joinable()) Thread.join();
  // No connection is added any more: end and join every one.
  std::vector<std::shared_ptr<THTTPSServerThread>> All;
  {
    std::unique_lock G(ConnectionsLock);
    All = Connections;
    All.insert(All.end(), Finished.begin(), Finished.end());
  }
  for (const auto& C : All) C->Terminate();
  for (const auto& C : All) C->Join();
  std::unique_lock G(ConnectionsLock);
  Connections.clear();
  Finished.clear();
}

void THTTPSServerListeningThread::Start() {
  if (Thread.joinable()) return;
  Thread = std::thread([this] { Run(); });
}

void THTTPSServerListeningThread::Terminate() {
  Terminated = true;
  asio::post(Io->Ioc, [this] {
    error_code Ignored;
    Io->Acceptor.close(Ignored);
    Io->RetryTimer.cancel();
  });
  std::shared_lock G(ConnectionsLock);
  for (const auto& C : Connections) C->Terminate();
}

size_t THTTPSServerListeningThread::ConnectionCount() const {
  std::shared_lock G(ConnectionsLock);
  return Connections.size();
}

void THTTPSServerListeningThread::SetState(TServerState S) {
  CurrentState = S;
  if (OnServerState) Main.Post([Cb = OnServerState, S] { Cb(S); }, nullptr);
}

void THTTPSServerListeningThread::RaiseError(const std::string& Text) {
  if (OnServerError) Main.Post([Cb = OnServerError, Text] { Cb(Text); }, nullptr);
}

void THTTPSServerListeningThread::Run() {
  SetState(TServerState::ssWaitingForPort);
  if (SSLMode) {
    try {
      Io->Tls = CreateServerTlsContext(CertStore);
    } catch (const std::exception& E) {
      RaiseError(E.what());
      return;
    }
  }

  // Every IPv4 interface, the system's largest backlog. SO_REUSEADDR on
  // Linux only lets the port be bound again while connections of an earlier
  // run linger in TIME_WAIT (a restart right after quitting); it never lets
  // a second listener share the port.
  error_code Ec;
  Io->Acceptor.open(tcp::v4(), Ec);
  if (!Ec) Io->Acceptor.set_option(asio::socket_base::reuse_address(true), Ec);
  if (!Ec) Io->Acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), ListenPort), Ec);
  if (!Ec) Io->Acceptor.listen(asio::socket_base::max_listen_connections, Ec);
  if (Ec) {
    error_code Ignored;
    Io->Acceptor.close(Ignored);
    RaiseError("Failed to bind socket to the port");
    return;
  }
  BoundPort = Io->Acceptor.local_endpoint(Ec).port();
  SetState(TServerState::ssRunning);

  DoAccept();
  Io->Ioc.run();
  error_code Ignored;
  Io->Acceptor.close(Ignored);
}

void THTTPSServerListeningThread::DoAccept() {
  if (Terminated) return;
  Io->Acceptor.async_accept([this](error_code Ec, tcp::socket Socket) {
    Reap();
    if (Terminated || Ec == asio::error::operation_aborted) return;
    if (Ec) {
      // Out of descriptors and the like: try again shortly.
      Io->RetryTimer.expires_after(std::chrono::milliseconds(50));
      Io->RetryTimer.async_wait([this](error_code E) {
        if (!E) DoAccept();
      });
      return;
    }
    // Replies often go out as two small messages (the reply, then the last
    // message): without this the second waits for the peer's delayed ACK.
    error_code NoDelayEc;
    Socket.set_option(tcp::no_delay(true), NoDelayEc);
    std::shared_ptr<THTTPSServerThread> Connection;
    try {
      if (SSLMode) {
        auto C = std::make_shared<TServerConnection<true>>(*this, Main, Socket.release(), Io->Tls);
        C->MaxMessageSize = MaxMessageSize;
        C->HandshakeTimeout = HandshakeTimeout;
        Connection = C;
      } else {
        auto C = std::make_shared<TServerConnection<false>>(*this, Main, Socket.release(), nullptr);
        C->MaxMessageSize = MaxMessageSize;
        C->HandshakeTimeout = HandshakeTimeout;
        Connection = C;
      }
    } catch (const std::exception& E) {
      error_code Ignored;
      Socket.close(Ignored);
      RaiseError(E.what());
      DoAccept();
      return;
    }
    Connection->OnServerState = OnServerState;
    Connection->OnServerError = OnServerError;
    Connection->OnCheckOrigin = OnCheckOrigin;
    Connection->OnTextMessage = OnTextMessage;
    Connection->OnBinaryMessage = OnBinaryMessage;
    {
      std::unique_lock G(ConnectionsLock);
      Connections.push_back(Connection);
    }
    try {
      if (SSLMode)
        static_cast<TServerConnection<true>&>(*Connection).StartThread();
      else
        static_cast<TServerConnection<false>&>(*Connection).StartThread();
    } catch (const std::exception& E) {
      std::unique_lock G(ConnectionsLock);
      std::erase(Connections, Connection);
      RaiseError(E.what());
    }
    DoAccept();
  });
}

void THTTPSServerListeningThread::ConnectionFinished(THTTPSServerThread* Connection) {
  {
    std::unique_lock G(ConnectionsLock);
    for (auto It = Connections.begin(); It != Connections.end(); ++It)
      if (It->get() == Connection) {
        Finished.push_back(*It);
        Connections.erase(It);
        break;
      }
  }
  asio::post(Io->Ioc, [this] { Reap(); });
}

void THTTPSServerListeningThread::Reap() {
  std::vector<std::shared_ptr<THTTPSServerThread>> Done;
  {
    std::unique_lock G(ConnectionsLock);
    Done.swap(Finished);
  }
  for (const auto& C : Done) C->Join();
}

}  // namespace zelvio
