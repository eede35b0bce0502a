#pragma once
// The secure WebSocket server's listener. A small pool of I/O threads runs
// one io_context for the listening sockets and every connection; each
// connection runs on a strand of its own, so that a socket in its TLS
// handshake or HTTP upgrade costs no thread, and a page that stalls holds up
// nobody. Every event of a connection is handed to the main thread
// (TMainThread); a connection reads nothing further until the main thread
// has handled its message.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "certs/CertStore.h"
#include "core/MainThread.h"
#include "server/HTTPSServerThread.h"
#include "server/ServerState.h"
#include "server/SiteLists.h"

namespace zelvio {

class THTTPSServerListeningThread {
 public:
  // Created, not started.
  THTTPSServerListeningThread(uint16_t Port, TMainThread& Main);
  // Terminates, ends every connection and joins every thread; never needs
  // the main loop to run.
  ~THTTPSServerListeningThread();
  THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
  THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

  // --- Set before Start ---------------------------------------------------
  bool SSLMode = true;
  TCertStore CertStore;
  // false: the loopback addresses 127.0.0.1 and ::1 only; true: every
  // address of the machine (0.0.0.0 and ::), for pages on other devices.
  bool ListenOnNetwork = false;
  // Open pages (upgraded connections whose origin was accepted); a page
  // beyond it is closed at once (status 1013) with a log entry. A refused
  // page never holds a slot.
  size_t MaxPages = 256;
  // Sockets in their TLS handshake or upgrade; when full the oldest is
  // dropped, so that a real page always gets in.
  size_t MaxHandshakes = 1024;
  // The largest binary message accepted, in bytes. Binary messages are read
  // through positions that are signed 32-bit numbers, so 2^31 - 1 is the
  // most; a bigger message is refused with close status 1009.
  uint64_t MaxMessageSize = (uint64_t{1} << 31) - 1;
  // Text messages are assembled in memory; bigger ones are refused (1009).
  uint64_t MaxTextMessageSize = uint64_t{16} << 20;
  // Time a client has for the TLS handshake and the upgrade request.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // Bytes waiting to be sent to one page, and the time one frame may take
  // to be written: a page past either is disconnected.
  uint64_t SendQueueLimit = uint64_t{64} << 20;
  std::chrono::milliseconds SendTimeout{30000};
  // Bytes waiting to be sent to all pages together: a send past it
  // disconnects the page with the most bytes waiting (a page that does not
  // read), so that many pages cannot each fill their own bound.
  uint64_t SendQueueTotalLimit = uint64_t{1} << 30;
  // A failed bind is tried again after this long.
  std::chrono::milliseconds BindRetryInterval{3000};
  unsigned IoThreads = 2;
  // Loopback connections only from programs of the service's own user
  // (others are closed at once with a log entry); off only in tests that
  // connect as another user on purpose.
  bool OnlyOwnUser = true;
  // The port is held by the machine's port router, which hands this
  // user's connections over (AdoptSocket): nothing is bound here.
  bool ViaRouter = false;

  // Events, run on the main thread; an unassigned event is skipped.
  std::function<void(TServerState)> OnServerState;
  std::function<void(const std::string&)> OnServerError;
  TOriginCheck OnCheckOrigin;
  // Any thread (a connection's strand). The stored decision for a page's
  // origin, which decides what a plain GET of "/" answers; unset: no page
  // learns more than the name.
  std::function<TSitePermission(const std::string& Origin)> OnProbePermission;
  // Defaults copied to each new connection.
  std::function<void(const std::string&)> OnTextMessage;
  std::function<void(TStream&)> OnBinaryMessage;

  void Start();
  // Any thread, once started in SSL mode. Connections accepted from now on
  // present the first certificate with a key of Store; open ones keep
  // theirs. Throws ETlsContext when OpenSSL refuses it (nothing changes).
  void ReplaceCertStore(const TCertStore& Store);
  // Any thread, once started. Serves an accepted TCP socket handed over by
  // the port router (the listener owns Fd from now on).
  void AdoptSocket(int Fd);
  // Any thread. Asks the listener and every connection to end; does not wait.
  void Terminate();

  // The bound port (useful when constructed with 0), known once ssRunning.
  uint16_t Port() const { return BoundPort.load(); }
  TServerState State() const { return CurrentState.load(); }
  // Every connection that exists (handshaking ones included).
  size_t ConnectionCount() const;
  // The user id of another user's program holding the port while this
  // listener cannot bind it; -1 otherwise.
  int64_t PortHeldByUser() const { return PortHolder.load(); }
  // Upgraded connections that hold a page slot.
  size_t PageCount() const { return Pages.load(); }

  // --- For the connections' sessions (their strands) ---------------------
  bool TakePageSlot();
  void ReleasePageSlot();
  void LeaveHandshakes(THTTPSServerThread& Connection);
  void ConnectionEnded(THTTPSServerThread& Connection);
  void RaiseError(const std::string& Text);

 private:
  struct TIo;

  void TryBind();
  // Why the accepted socket Fd must be closed at once (a loopback peer of
  // another user); empty when it may be served.
  std::string ForeignLocalPeer(int Fd) const;
  void DoAccept(size_t Index);
  // An accepted socket (close-on-exec) of the family: its connection,
  // checked and started on a strand of its own.
  void Accepted(int Fd, int Family);
  // Disconnects the page with the most bytes waiting when the pages that
  // are not ending yet pass the send budget together.
  void ShedLargest();
  void SetState(TServerState S);

  const uint16_t ListenPort;
  TMainThread& Main;
  std::atomic<uint16_t> BoundPort{0};
  std::atomic<TServerState> CurrentState{TServerState::ssWaitingForPort};
  std::atomic<bool> Terminated{false};
  std::atomic<size_t> Pages{0};
  std::atomic<int64_t> PortHolder{-1};
  bool BindFailureReported = false;  // I/O threads, one at a time (the bind runs on a strand)

  mutable std::mutex ConnectionsLock;
  std::condition_variable AllEnded;
  std::unordered_map<THTTPSServerThread*, std::shared_ptr<THTTPSServerThread>> Connections;
  // Connections still in their handshake, oldest first.
  std::list<std::shared_ptr<THTTPSServerThread>> Handshakes;

  std::shared_ptr<TSendBudget> Budget = std::make_shared<TSendBudget>();
  std::unique_ptr<TIo> Io;
  std::vector<std::thread> Threads;
  // Guards Io->Tls, replaced while connections are accepted.
  mutable std::mutex TlsLock;
};

}  // namespace zelvio
