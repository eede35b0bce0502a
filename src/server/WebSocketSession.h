#pragma once
// What a connection asks of its network session. Every call runs on the
// session's strand (THTTPSServerThread::PostToSession puts it there).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <memory>
#include <string>

namespace zelvio {

class THTTPSServerThread;
class THTTPSServerListeningThread;

class TWebSocketSessionBase : public std::enable_shared_from_this<TWebSocketSessionBase> {
 public:
  // Executor: the strand of the connection.
  explicit TWebSocketSessionBase(boost::asio::any_io_executor Executor)
      : Strand(std::move(Executor)) {}
  virtual ~TWebSocketSessionBase() = default;

  // Any thread: begins the TLS handshake on the strand.
  virtual void Start() = 0;

  // Strand only.
  virtual void WriteQueued() = 0;
  virtual void OriginDecided(bool Accept) = 0;
  // Logs Why (unless empty) and ends the connection at once.
  virtual void Abort(const std::string& Why) = 0;
  // After a main-thread hand-over: reads on, or ends on its error.
  virtual void ContinueAfter(std::exception_ptr Error) = 0;
  // After a batch of text messages was handled: hands over the next batch
  // and reads on, or ends on its error.
  virtual void TextsHandled(std::exception_ptr Error) = 0;
  // After a binary message was handled: empties the buffer, reads on.
  virtual void BinaryHandled(std::exception_ptr Error) = 0;

  const boost::asio::any_io_executor Strand;
};

// A session on an accepted socket, whose executor is a strand of its own (TLS
// when Tls is set), bound to Connection.
std::shared_ptr<TWebSocketSessionBase> MakeWebSocketSession(
    boost::asio::ip::tcp::socket Socket, const std::shared_ptr<boost::asio::ssl::context>& Tls,
    const std::shared_ptr<THTTPSServerThread>& Connection, THTTPSServerListeningThread& Listener);

}  // namespace zelvio
