#pragma once
// The secure WebSocket server: one listening thread that accepts
// connections, and one thread per connection that runs TLS, the HTTP
// upgrade and the WebSocket framing for its client. Every event is handed to
// the main thread (TMainThread); a connection reads nothing further until
// the main thread has handled its event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MainThread.h"
#include "certs/CertStore.h"
#include "server/Connection.h"

namespace zelvio {

enum class TServerState { ssWaitingForPort, ssRunning, ssReceivingData };

// The answer to an origin check: callable from any thread, at most once (a
// second call is ignored). The connection waits, reading nothing, until it
// is called.
using TOriginDecision = std::function<void(bool Accept)>;
// The origin check, on the main thread: decides at once or later.
using TCheckOrigin = std::function<void(const std::string& Origin, TConnection& Connection,
                                        TCertificate& DecryptCert, TOriginDecision Decide)>;

class THTTPSServerListeningThread;

// One accepted connection, owned by the listener; it runs on a thread of its
// own. The events are copied from the listener when it is accepted.
class THTTPSServerThread : public TConnection,
                           public std::enable_shared_from_this<THTTPSServerThread> {
 public:
  ~THTTPSServerThread() override;

  // Main thread, filled only by OnCheckOrigin (empty otherwise).
  TCertificate DecryptCert;

  std::function<void(TServerState)> OnServerState;
  std::function<void(const std::string&)> OnServerError;
  TCheckOrigin OnCheckOrigin;

  // Any thread. Asks the connection to end; does not wait.
  virtual void Terminate() = 0;
  // The Origin header's value, trimmed; known once the upgrade request is read.
  virtual std::string Origin() const = 0;
  // The temporary file that collects binary messages.
  virtual std::string BufferFileName() const = 0;

 protected:
  THTTPSServerThread() = default;
  std::thread Thread;  // started by the listener, joined by it

 private:
  friend class THTTPSServerListeningThread;
  void Join();
};

class THTTPSServerListeningThread {
 public:
  // Created, not started.
  THTTPSServerListeningThread(uint16_t Port, TMainThread& Main);
  // Terminates, ends every connection and joins every thread; never needs
  // the main loop to run.
  ~THTTPSServerListeningThread();
  THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
  THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

  // Set before Start.
  bool SSLMode = true;
  TCertStore CertStore;
  // The largest WebSocket message accepted, in bytes. Binary messages are
  // read through positions that are signed 32-bit numbers, so 2^31 - 1 is
  // the most; a bigger message is refused with close status 1009. Tests
  // lower it.
  uint64_t MaxMessageSize = (uint64_t{1} << 31) - 1;
  // Time a client has for the TLS handshake and the upgrade request.
  std::chrono::milliseconds HandshakeTimeout{30000};

  // Events, run on the main thread; an unassigned event is skipped.
  std::function<void(TServerState)> OnServerState;
  std::function<void(const std::string&)> OnServerError;
  TCheckOrigin OnCheckOrigin;
  // Defaults copied to each new connection.
  std::function<void(const std::string&)> OnTextMessage;
  std::function<void(TStream&)> OnBinaryMessage;

  void Start();
  // Any thread. Asks the listener and every connection to end; does not wait.
  void Terminate();

  // The bound port (useful when constructed with 0), known once ssRunning.
  uint16_t Port() const { return BoundPort.load(); }
  TServerState State() const { return CurrentState.load(); }
  size_t ConnectionCount() const;

 private:
  template <bool Tls>
  friend class TServerConnection;
  struct TIo;

  void Run();
  void DoAccept();
  void Reap();
  void SetState(TServerState S);
  void RaiseError(const std::string& Text);
  // Connection thread, at its very end: leaves Connections, to be joined.
  void ConnectionFinished(THTTPSServerThread* Connection);

  const uint16_t ListenPort;
  TMainThread& Main;
  std::atomic<uint16_t> BoundPort{0};
  std::atomic<TServerState> CurrentState{TServerState::ssWaitingForPort};
  std::atomic<bool> Terminated{false};

  mutable std::shared_mutex ConnectionsLock;
  std::vector<std::shared_ptr<THTTPSServerThread>> Connections;
  // Connections whose run has ended, waiting to be joined.
  std::vector<std::shared_ptr<THTTPSServerThread>> Finished;

  std::unique_ptr<TIo> Io;
  std::thread Thread;
};

}  // namespace zelvio
