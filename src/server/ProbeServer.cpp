/*
 * Runs an accept loop on one thread and answers one request per connection. Start posts the bind,
 * which repeats on a timer until it succeeds and then begins accepting. Each socket within the
 * bound becomes a TProbeConnection that reads, looks up the permission, lets PlainHttpAnswer build
 * the reply, writes it and closes. The handlers share that single thread, so the acceptor and
 * timer need no lock. Pending handlers alone keep a connection alive; Stop ends the loop, joins
 * the thread and then destroys the context with whatever it still holds.
 */
#include "server/ProbeServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/KorUtils.h"
#include "server/PlainHttpAnswer.h"

namespace zelvio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct TProbeServer::TIo {
  // Before the context: connections still queued in it count down at its end.
  std::atomic<size_t> Open{0};
  bool BindFailureLogged = false;
  asio::io_context Ioc;
  tcp::acceptor Acceptor{Ioc};
  asio::steady_timer Retry{Ioc};
};

namespace {

// One probe: read one small request, answer it, close.
class TProbeConnection : public std::enable_shared_from_this<TProbeConnection> {
 public:
  TProbeConnection(tcp::socket Socket, const TProbeServer::TPermission& Permission,
                   std::atomic<size_t>& Open)
      : Stream(std::move(Socket)), Permission(Permission), Open(Open) {
    Parser.header_limit(8 * 1024);
    // A request that announces a body fails to parse, so OnRead closes it without an answer.
    Parser.body_limit(0);
  }
  // Gives back the place the accept handler counted, once the last handler holding this connection
  // is gone.
  ~TProbeConnection() { Open.fetch_sub(1); }

  void Run() {
    // Set once, so the five seconds cover reading and writing together.
    Stream.expires_after(TProbeServer::RequestTimeout);
    http::async_read(Stream, Buffer, Parser,
                     [Self = shared_from_this()](error_code Ec, size_t) { Self->OnRead(Ec); });
  }

 private:
  void OnRead(error_code Ec) {
    // A peer that left, sent nonsense or took too long gets nothing.
    if (Ec) return Close();
    const auto& Request = Parser.get();
    std::string Origin(Request[http::field::origin]);
    Origin = Trim(Origin);
    const TSitePermission Stored =
        Origin.empty() || !Permission ? TSitePermission::spUnknown : Permission(Origin);
    Answer = PlainHttpAnswer(Request, Origin, Stored);
    if (!Answer) return Close();
    http::async_write(Stream, *Answer,
                      [Self = shared_from_this()](error_code, size_t) { Self->Close(); });
  }
  void Close() {
    error_code Ignored;
    Stream.socket().shutdown(tcp::socket::shutdown_both, Ignored);
    Stream.close();
  }

  beast::tcp_stream Stream;
  beast::flat_buffer Buffer;
  http::request_parser<http::string_body> Parser;
  // A member because async_write uses the message by reference until it completes.
  std::shared_ptr<THttpAnswer> Answer;
  const TProbeServer::TPermission& Permission;
  std::atomic<size_t>& Open;
};

}  // namespace

TProbeServer::TProbeServer(uint16_t Port, TPermission Permission,
                           std::function<void(const std::string&)> OnLog)
    : ListenPort(Port), Permission(std::move(Permission)), OnLog(std::move(OnLog)) {}

TProbeServer::~TProbeServer() { Stop(); }

void TProbeServer::Start() {
  if (Io) return;
  Io = std::make_unique<TIo>();
  // Each function captures its own pointer so that its handlers can call it again; this cycle
  // would never be freed unless the thread emptied both at its end.
  auto Bind = std::make_shared<std::function<void()>>();
  auto Accept = std::make_shared<std::function<void()>>();
  TIo& S = *Io;
  *Accept = [this, &S, Accept] {
    S.Acceptor.async_accept([this, &S, Accept](error_code Ec, tcp::socket Socket) {
      if (Ec == asio::error::operation_aborted || !S.Acceptor.is_open()) return;
      if (!Ec) {
        // Past the bound the socket is closed at once: probes are tiny.
        if (S.Open.fetch_add(1) < MaxConnections)
          std::make_shared<TProbeConnection>(std::move(Socket), Permission, S.Open)->Run();
        else
          S.Open.fetch_sub(1);
      }
      (*Accept)();
    });
  };
  *Bind = [this, &S, Bind, Accept] {
    error_code Ec;
    const tcp::endpoint Where(asio::ip::address_v4::loopback(), ListenPort);
    S.Acceptor.open(Where.protocol(), Ec);
    if (!Ec) S.Acceptor.set_option(tcp::acceptor::reuse_address(true), Ec);
    if (!Ec) S.Acceptor.bind(Where, Ec);
    if (!Ec) S.Acceptor.listen(asio::socket_base::max_listen_connections, Ec);
    if (Ec) {
      error_code Ignored;
      // Opening an acceptor that is already open fails, so the next attempt needs it closed.
      S.Acceptor.close(Ignored);
      if (!S.BindFailureLogged && OnLog)
        OnLog("The plain-HTTP probe port " + std::to_string(ListenPort) + " cannot be bound (" +
              Ec.message() + "); trying again every 3 seconds");
      S.BindFailureLogged = true;
      S.Retry.expires_after(std::chrono::seconds(3));
      S.Retry.async_wait([Bind](error_code E) {
        if (!E) (*Bind)();
      });
      return;
    }
    // With port 0 the system picks the number, so it is read back from the socket.
    BoundPort = S.Acceptor.local_endpoint(Ec).port();
    if (OnLog)
      OnLog("Plain-HTTP probe on http://127.0.0.1:" + std::to_string(BoundPort.load()) + "/");
    (*Accept)();
  };
  // Queued before the thread starts, so that run() finds work and does not return at once.
  asio::post(S.Ioc, [Bind] { (*Bind)(); });
  Thread = std::thread([&S, Bind, Accept]() mutable {
    S.Ioc.run();
    // The handlers hold each other: let them go on this thread.
    *Bind = nullptr;
    *Accept = nullptr;
  });
}

void TProbeServer::Stop() {
  if (!Io) return;
  // Probes in progress are dropped: they are one small answer each.
  Io->Ioc.stop();
  // The thread still uses *Io until it ends, so the join must precede the reset.
  if (Thread.joinable()) Thread.join();
  Io.reset();
}

}  // namespace zelvio
