#pragma once
// The measuring client's connection (TClient's inside): the TLS WebSocket
// stream whose Beast templates the three client units instantiate, the
// connection in Client.cpp, reads in ClientRead.cpp, writes in
// ClientWrite.cpp.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "WsBench.h"

namespace zelvio::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct TClient::TImpl {
  std::unique_ptr<asio::io_context> Own;
  asio::io_context& Ioc;
  asio::ssl::context Tls{asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> Ws{Ioc, Tls};
  beast::flat_buffer In;

  explicit TImpl(asio::io_context* Shared)
      : Own(Shared ? nullptr : std::make_unique<asio::io_context>(1)),
        Ioc(Shared ? *Shared : *Own) {}

  // Runs one asynchronous operation to its end.
  template <class Start>
  error_code Await(Start&& Begin, Clock::duration Timeout) {
    beast::get_lowest_layer(Ws).expires_after(Timeout);
    error_code Result = asio::error::would_block;
    Begin([&Result](error_code Ec, auto&&...) { Result = Ec; });
    Ioc.restart();
    Ioc.run();
    beast::get_lowest_layer(Ws).expires_never();
    return Result;
  }
};

}  // namespace zelvio::bench
