// The measuring client's connection: the TLS and WebSocket handshakes.
#include <stdexcept>

#include "ClientImpl.h"

namespace zelvio::bench {

namespace {

void Check(const error_code& Ec, const char* Step) {
  if (Ec) throw std::runtime_error(std::string(Step) + ": " + Ec.message());
}

}  // namespace

TClient::TClient(uint16_t Port, int ReceiveBuffer, asio::io_context* Shared)
    : Impl(std::make_unique<TImpl>(Shared)) {
  auto& Ws = Impl->Ws;
  auto& Socket = beast::get_lowest_layer(Ws).socket();
  Socket.open(tcp::v4());
  if (ReceiveBuffer > 0) Socket.set_option(asio::socket_base::receive_buffer_size(ReceiveBuffer));
  Socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), Port));
  Socket.set_option(tcp::no_delay(true));
  Check(Impl->Await(
            [&](auto H) { Ws.next_layer().async_handshake(asio::ssl::stream_base::client, H); },
            std::chrono::seconds(10)),
        "TLS handshake");
  Ws.set_option(websocket::stream_base::decorator([](websocket::request_type& R) {
    R.set(beast::http::field::origin, "https://bench.example");
  }));
  Check(Impl->Await([&](auto H) { Ws.async_handshake("localhost", "/", H); },
                    std::chrono::seconds(10)),
        "upgrade");
  Ws.auto_fragment(false);
}

TClient::~TClient() = default;

void TClient::TextMode(bool Text) { Impl->Ws.text(Text); }

void TClient::Close() { beast::get_lowest_layer(Impl->Ws).close(); }

int TClient::NativeHandle() { return beast::get_lowest_layer(Impl->Ws).socket().native_handle(); }

}  // namespace zelvio::bench
