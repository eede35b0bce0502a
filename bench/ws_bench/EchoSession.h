#pragma once
// The bare echo server's connection. Its Beast templates are instantiated
// in two units: the TLS handshake and the upgrade in EchoServer.cpp, the
// reads and the answers in EchoSession.cpp.
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <string>
#include <vector>

#include "WsBench.h"
#include "core/KorUtils.h"
#include "core/Stream.h"

namespace zelvio::bench {

class TEchoSession : public std::enable_shared_from_this<TEchoSession> {
 public:
  TEchoSession(boost::asio::ip::tcp::socket Socket, boost::asio::ssl::context& Ctx)
      : Ws(std::move(Socket), Ctx),
        BufferName(TempFolder() + GetUniqueTempName("echo")),
        Buffer(BufferName, TFileStream::TMode::fmCreateExclusive) {}
  ~TEchoSession() { ::unlink(BufferName.c_str()); }

  void Start();

 private:
  void Accept();
  void Read();

  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> Ws;
  const std::string BufferName;
  TFileStream Buffer;
  std::vector<char> Chunk;
  std::string Text, Out;
  size_t Size = 0;
};

}  // namespace zelvio::bench
