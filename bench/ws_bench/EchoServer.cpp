// The bare echo server: one thread, asynchronous: what a lean server costs.
// Text messages are echoed; a binary message is written to a file in the
// temporary folder as our server does (the file is made when the
// connection is accepted and emptied after each message) and answered with
// its size. It listens on 127.0.0.1 only.
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <functional>
#include <memory>

#include "EchoSession.h"
#include "server/TlsContext.h"
#include "support/TestCert.h"

namespace zelvio::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void TEchoSession::Start() {
  Ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                  [S = shared_from_this()](error_code Ec) {
                                    if (!Ec) S->Accept();
                                  });
}

void TEchoSession::Accept() {
  Ws.read_message_max((uint64_t{1} << 31) - 1);
  Ws.auto_fragment(false);
  Ws.async_accept([S = shared_from_this()](error_code Ec) {
    if (Ec) return;
    // Read space only for upgraded connections: an idle socket costs no
    // more than its TLS state.
    S->Chunk.resize(64 * 1024);
    S->Read();
  });
}

int ServeEcho(uint16_t Port) {
  asio::io_context Ioc(1);
  auto Ctx = CreateServerTlsContext(test::TestServerCertStore());
  tcp::acceptor Acceptor(Ioc);
  Acceptor.open(tcp::v4());
  Acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), Port));
  Acceptor.listen(asio::socket_base::max_listen_connections);
  std::function<void()> Accept = [&] {
    Acceptor.async_accept([&](error_code Ec, tcp::socket S) {
      if (Ec) return;
      try {
        std::make_shared<TEchoSession>(std::move(S), *Ctx)->Start();
      } catch (const std::exception& E) {
        std::fprintf(stderr, "echo: %s\n", E.what());
      }
      Accept();
    });
  };
  Accept();
  asio::signal_set Signals(Ioc, SIGTERM);
  Signals.async_wait([&](error_code, int) { Ioc.stop(); });
  Ioc.run();
  return 0;
}

}  // namespace zelvio::bench
