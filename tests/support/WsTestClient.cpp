/*
 * Drives one TLS connection at a time for a test. The handshake, reads and writes are started
 * asynchronously and Ioc is run until they end, so a call blocks the test but still obeys a time
 * limit. A caller connects, upgrades, then exchanges frames. In carries bytes from the HTTP answer
 * over to the frame reader, and Drop clears the state for the next connection. Sending needs a
 * live Stream, while Read reports wkEnded without one.
 */
#include "support/WsTestClient.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

namespace zelvio::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

TWsTestClient::TWsTestClient() : Tls(asio::ssl::context::tls_client) {
  // Lets the handshake accept a self-signed certificate.
  Tls.set_verify_mode(asio::ssl::verify_none);
}

TWsTestClient::~TWsTestClient() { Drop(); }

bool TWsTestClient::ConnectTcp(uint16_t Port) {
  // Ends an earlier connection first, so a client can be used again; the new Stream takes its TLS
  // settings from Tls.
  Drop();
  Stream.emplace(Ioc, Tls);
  error_code Ec;
  beast::get_lowest_layer(*Stream).socket().connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), Port), Ec);
  if (Ec) Error = Ec.message();
  return !Ec;
}

bool TWsTestClient::ConnectTls(uint16_t Port, int MaxTlsVersion) {
  if (MaxTlsVersion != 0) {
    // OpenSSL 3 only offers old versions at security level 0.
    SSL_CTX_set_security_level(Tls.native_handle(), 0);
    // Set before ConnectTcp, since a Stream copies its limits from Tls when it is built. They stay
    // in Tls for later connections of this client.
    SSL_CTX_set_min_proto_version(Tls.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(Tls.native_handle(), MaxTlsVersion);
  }
  if (!ConnectTcp(Port)) return false;
  error_code Ec;
  // The time limit of a Beast tcp_stream acts on asynchronous operations only, hence
  // async_handshake and a run of the loop instead of a plain blocking call.
  beast::get_lowest_layer(*Stream).expires_after(std::chrono::seconds(10));
  Stream->async_handshake(asio::ssl::stream_base::client, [&](error_code E) { Ec = E; });
  // A finished run leaves the io_context stopped; without restart the next run would return at
  // once and the handler would not be called.
  Ioc.restart();
  Ioc.run();
  beast::get_lowest_layer(*Stream).expires_never();
  if (Ec) Error = Ec.message();
  return !Ec;
}

// Throws when the write fails or takes over 30 seconds; SendLargeFrame turns that into false.
void TWsTestClient::WriteAll(std::string_view Bytes) {
  error_code Ec;
  beast::get_lowest_layer(*Stream).expires_after(std::chrono::seconds(30));
  asio::async_write(*Stream, asio::buffer(Bytes.data(), Bytes.size()),
                    [&](error_code E, size_t) { Ec = E; });
  Ioc.restart();
  Ioc.run();
  beast::get_lowest_layer(*Stream).expires_never();
  if (Ec) throw beast::system_error(Ec);
}

int TWsTestClient::RawRequest(const std::string& Request) {
  WriteAll(Request);
  http::response<http::string_body> Res;
  error_code Ec;
  beast::get_lowest_layer(*Stream).expires_after(std::chrono::seconds(10));
  // The read can take in more than the answer. Frames that arrived right behind it stay in In,
  // where Fill finds them.
  http::async_read(*Stream, In, Res, [&](error_code E, size_t) { Ec = E; });
  Ioc.restart();
  Ioc.run();
  beast::get_lowest_layer(*Stream).expires_never();
  if (Ec) {
    Error = Ec.message();
    return 0;
  }
  ResponseHeaders.clear();
  for (const auto& Field : Res)
    ResponseHeaders += std::string(Field.name_string()) + ": " + std::string(Field.value()) + "\n";
  ResponseBody = Res.body();
  return static_cast<int>(Res.result_int());
}

// HeaderLines may be empty: the last CRLF still closes the header. The key can be fixed because
// the accept value in the answer is not checked here.
int TWsTestClient::Upgrade(const std::string& HeaderLines) {
  return RawRequest(
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
      HeaderLines + "\r\n");
}

int TWsTestClient::Connect(uint16_t Port, const std::string& Origin) {
  if (!ConnectTls(Port)) return 0;
  return Upgrade("Origin: " + Origin + "\r\n");
}

void TWsTestClient::SendFrame(int Opcode, bool Fin, std::string_view Payload) {
  std::string Frame;
  Frame.push_back(static_cast<char>((Fin ? 0x80 : 0) | (Opcode & 0x0f)));
  const uint64_t N = Payload.size();
  // Up to 125 the length fits in the second byte, whose top bit marks a masked frame. 126
  // announces two length bytes and 127 eight, highest byte first. For 300 bytes: 0xFE, then 0x01
  // 0x2C.
  if (N < 126) {
    Frame.push_back(static_cast<char>(0x80 | N));
  } else if (N <= 0xffff) {
    Frame.push_back(static_cast<char>(0x80 | 126));
    for (int Shift = 8; Shift >= 0; Shift -= 8)
      Frame.push_back(static_cast<char>((N >> Shift) & 0xff));
  } else {
    Frame.push_back(static_cast<char>(0x80 | 127));
    for (int Shift = 56; Shift >= 0; Shift -= 8)
      Frame.push_back(static_cast<char>((N >> Shift) & 0xff));
  }
  // WebSocket clients must mask their frames. The mask changes with each frame, but the fixed
  // first seed gives the same sequence in every run.
  MaskSeed = MaskSeed * 1664525u + 1013904223u;
  char Mask[4];
  std::memcpy(Mask, &MaskSeed, 4);
  Frame.append(Mask, 4);
  const size_t Head = Frame.size();
  Frame.append(Payload);
  for (size_t I = 0; I < N; ++I) Frame[Head + I] ^= Mask[I % 4];
  WriteAll(Frame);
}

bool TWsTestClient::SendLargeFrame(int Opcode, uint64_t Length, char Filler) {
  std::string Head;
  Head.push_back(static_cast<char>(0x80 | (Opcode & 0x0f)));
  // The eight-byte length form is used whatever Length is, so the head is 14 bytes with the mask.
  Head.push_back(static_cast<char>(0x80 | 127));
  for (int Shift = 56; Shift >= 0; Shift -= 8)
    Head.push_back(static_cast<char>((Length >> Shift) & 0xff));
  MaskSeed = MaskSeed * 1664525u + 1013904223u;
  char Mask[4];
  std::memcpy(Mask, &MaskSeed, 4);
  Head.append(Mask, 4);
  try {
    WriteAll(Head);
    std::string Piece(64 * 1024, '\0');
    for (uint64_t Sent = 0; Sent < Length;) {
      // The last piece may be shorter: a Length of 100000 goes out as 65536 and 34464 bytes.
      const size_t N = static_cast<size_t>(std::min<uint64_t>(Piece.size(), Length - Sent));
      // Pieces are a multiple of 4 long, so the mask starts over in each.
      for (size_t I = 0; I < N; ++I) Piece[I] = static_cast<char>(Filler ^ Mask[I % 4]);
      WriteAll(std::string_view(Piece.data(), N));
      Sent += N;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void TWsTestClient::SendText(std::string_view Text) { SendFrame(1, true, Text); }

// Only the first frame carries opcode 2; the rest are continuations with opcode 0. Ten bytes with
// Fragments {3, 4} go out as 3, 4 and a final 3.
void TWsTestClient::SendBinary(std::string_view Bytes, const std::vector<size_t>& Fragments) {
  size_t Pos = 0;
  int Opcode = 2;
  for (size_t Size : Fragments) {
    SendFrame(Opcode, false, Bytes.substr(Pos, Size));
    Pos += Size;
    Opcode = 0;
  }
  // When the sizes reach or pass the end of Bytes, min keeps substr in range and the final frame
  // is empty.
  SendFrame(Opcode, true, Bytes.substr(std::min(Pos, Bytes.size())));
}

void TWsTestClient::SendClose(uint16_t Code) {
  // Highest byte first: 1000 becomes 0x03 0xE8.
  const char Payload[2] = {static_cast<char>(Code >> 8), static_cast<char>(Code & 0xff)};
  SendFrame(8, true, std::string_view(Payload, 2));
  // Tells Read that the next close frame is the answer to this one and needs no reply.
  CloseSent = true;
}

void TWsTestClient::Drop() {
  if (!Stream) return;
  error_code Ignored;
  beast::get_lowest_layer(*Stream).socket().shutdown(tcp::socket::shutdown_both, Ignored);
  beast::get_lowest_layer(*Stream).close();
  Ioc.restart();
  // Runs handlers that close has cancelled while Stream still exists.
  Ioc.poll();
  Stream.reset();
  // Left-over bytes would otherwise be read as the start of the next connection's answer.
  In.clear();
  CloseSent = false;
}

// Reads until In holds at least Count bytes; surplus stays there for the next frame. Failure is
// set only when the result is false.
bool TWsTestClient::Fill(size_t Count, std::chrono::steady_clock::time_point Deadline,
                         TWsKind& Failure) {
  while (In.size() < Count) {
    const auto Left = Deadline - std::chrono::steady_clock::now();
    if (Left <= std::chrono::steady_clock::duration::zero()) {
      Failure = TWsKind::wkTimeout;
      return false;
    }
    error_code Ec;
    size_t Got = 0;
    // Beast closes the socket when this limit expires, so the connection is of no use after such a
    // time-out.
    beast::get_lowest_layer(*Stream).expires_after(Left);
    Stream->async_read_some(In.prepare(64 * 1024), [&](error_code E, size_t N) {
      Ec = E;
      Got = N;
    });
    Ioc.restart();
    Ioc.run();
    beast::get_lowest_layer(*Stream).expires_never();
    In.commit(Got);
    if (Ec) {
      Error = Ec.message();
      Failure = Ec == beast::error::timeout ? TWsKind::wkTimeout : TWsKind::wkEnded;
      // The server has gone: close our side too.
      if (Failure == TWsKind::wkEnded) Drop();
      return false;
    }
  }
  return true;
}

// Joins the fragments of one message. Deadline is fixed at the start, so pings and fragments do
// not extend the wait.
TWsMessage TWsTestClient::Read(std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  TWsMessage Message;
  bool Started = false;
  if (!Stream) return Message;
  for (;;) {
    TWsKind Failure = TWsKind::wkEnded;
    if (!Fill(2, Deadline, Failure)) return {Failure, {}, -1};
    const auto* H = static_cast<const unsigned char*>(In.data().data());
    const bool Fin = (H[0] & 0x80) != 0;
    const int Opcode = H[0] & 0x0f;
    const bool Masked = (H[1] & 0x80) != 0;
    uint64_t Len = H[1] & 0x7f;
    size_t Head = 2;
    if (Len == 126) Head = 4;
    if (Len == 127) Head = 10;
    if (Masked) Head += 4;  // servers must not mask; read it anyway
    if (!Fill(Head, Deadline, Failure)) return {Failure, {}, -1};
    // Fill may have moved the buffer's memory, so the old pointer cannot be used.
    H = static_cast<const unsigned char*>(In.data().data());
    if (Len == 126) {
      Len = (uint64_t{H[2]} << 8) | H[3];
    } else if (Len == 127) {
      Len = 0;
      for (size_t I = 2; I < 10; ++I) Len = (Len << 8) | H[I];
    }
    if (!Fill(Head + Len, Deadline, Failure)) return {Failure, {}, -1};
    std::string Payload(static_cast<const char*>(In.data().data()) + Head, Len);
    In.consume(Head + Len);

    switch (Opcode) {
      case 9:  // ping
        SendFrame(10, true, Payload);
        // Skips the Fin test below: a ping between two fragments has Fin set and would end the
        // message early.
        continue;
      case 10:
        return {TWsKind::wkPong, Payload, -1};
      case 8: {
        TWsMessage Close{TWsKind::wkClose, {}, -1};
        if (Payload.size() >= 2)
          Close.CloseCode = (static_cast<unsigned char>(Payload[0]) << 8) |
                            static_cast<unsigned char>(Payload[1]);
        Close.Data = Payload.size() > 2 ? Payload.substr(2) : "";
        // Answer it (unless this answers ours), then leave, as browsers do.
        try {
          // The reply repeats only the status code. A failed write is ignored, since the close
          // frame is still the result.
          if (!CloseSent) SendFrame(8, true, Payload.substr(0, 2));
        } catch (...) {
        }
        Drop();
        return Close;
      }
      case 1:
      case 2:
        Started = true;
        Message.Kind = Opcode == 1 ? TWsKind::wkText : TWsKind::wkBinary;
        Message.Data = Payload;
        break;
      case 0:
        if (Started) Message.Data += Payload;
        break;
      default:
        break;
    }
    if (Started && Fin) return Message;
  }
}

// Messages, pongs and a close frame are read and discarded. After a close frame Read has dropped
// the Stream, so the next round gets wkEnded.
bool TWsTestClient::WaitForEnd(std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    const TWsMessage M = Read(Left);
    if (M.Kind == TWsKind::wkEnded) return true;
    if (M.Kind == TWsKind::wkTimeout) return false;
  }
}

}  // namespace zelvio::test
