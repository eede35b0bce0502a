#pragma once
// A TLS WebSocket client for the tests. TLS and HTTP come from Boost; the
// framing is written here, apart from the server's, so that the tests can
// send fragments of chosen sizes, send no Origin header or a header in any
// letter case, and read close codes that Beast's client refuses (403).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvio::test {

enum class TWsKind { wkText, wkBinary, wkPong, wkClose, wkEnded, wkTimeout };

struct TWsMessage {
  TWsKind Kind = TWsKind::wkEnded;
  std::string Data;
  int CloseCode = -1;  // wkClose: the status code, or -1 when the frame had none
};

class TWsTestClient {
 public:
  TWsTestClient();
  ~TWsTestClient();
  TWsTestClient(const TWsTestClient&) = delete;
  TWsTestClient& operator=(const TWsTestClient&) = delete;

  // TCP connect to 127.0.0.1:Port and the TLS handshake. MaxTlsVersion 0
  // keeps OpenSSL's range; an older version (TLS1_1_VERSION) offers only
  // that. False when it fails (Error says why).
  bool ConnectTls(uint16_t Port, int MaxTlsVersion = 0);
  // TCP only, nothing sent.
  bool ConnectTcp(uint16_t Port);

  // Sends an upgrade request carrying HeaderLines (each ending in CRLF) and
  // reads the answer: the HTTP status, or 0 when the server closed the
  // connection without answering.
  int Upgrade(const std::string& HeaderLines);
  // Sends raw bytes over TLS (a plain HTTP request, say) and reads one
  // HTTP answer: its status, or 0. The answer's header fields and body are
  // kept in ResponseHeaders (one "Name: value" a line) and ResponseBody.
  int RawRequest(const std::string& Request);
  // ConnectTls + Upgrade with "Origin: <Origin>".
  int Connect(uint16_t Port, const std::string& Origin = "https://page.example");

  void SendFrame(int Opcode, bool Fin, std::string_view Payload);
  // One final frame of Length bytes of Filler, masked and written in 64 KiB
  // pieces, so that the test holds no copy of a large message. False when
  // the server stopped reading (closed) before the end.
  bool SendLargeFrame(int Opcode, uint64_t Length, char Filler);
  void SendText(std::string_view Text);
  // Fragments: sizes of the leading frames; the rest goes in the final one.
  void SendBinary(std::string_view Bytes, const std::vector<size_t>& Fragments = {});
  void SendPing(std::string_view Payload) { SendFrame(9, true, Payload); }
  // Sends a close frame (the server's answer is left to Read).
  void SendClose(uint16_t Code = 1000);
  // Closes the TCP connection without any goodbye.
  void Drop();

  // The next message, pong or close frame; answers pings. wkEnded when the
  // connection ended without a close frame. After a close frame, or when the
  // server has gone, the client closes its side.
  TWsMessage Read(std::chrono::milliseconds Timeout = std::chrono::seconds(10));
  // Reads until the connection ends; true when it did within Timeout.
  bool WaitForEnd(std::chrono::milliseconds Timeout = std::chrono::seconds(10));

  std::string Error;
  std::string ResponseHeaders;
  std::string ResponseBody;

 private:
  using TStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  bool Fill(size_t Count, std::chrono::steady_clock::time_point Deadline, TWsKind& Failure);
  void WriteAll(std::string_view Bytes);

  boost::asio::io_context Ioc;
  boost::asio::ssl::context Tls;
  std::optional<TStream> Stream;
  boost::beast::flat_buffer In;
  uint32_t MaskSeed = 0x9e3779b9;
  bool CloseSent = false;
};

}  // namespace zelvio::test
