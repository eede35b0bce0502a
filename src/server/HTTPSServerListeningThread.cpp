#include "server/HTTPSServerListeningThread.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include "core/SocketOwner.h"

#include <cerrno>
#include <optional>

#include "server/TlsContext.h"
#include "server/WebSocketSession.h"

namespace zelvio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct THTTPSServerListeningThread::TIo {
  asio::io_context Ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work{
      Ioc.get_executor()};
  // The bind, its retries and the accept loops run here, one at a time.
  asio::strand<asio::io_context::executor_type> Strand = asio::make_strand(Ioc);
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
  std::vector<tcp> Protocols;
  asio::steady_timer RetryTimer{Strand};
  std::shared_ptr<asio::ssl::context> Tls;
};

THTTPSServerListeningThread::THTTPSServerListeningThread(uint16_t Port, TMainThread& MainThread)
    : ListenPort(Port), Main(MainThread), Io(std::make_unique<TIo>()) {}

THTTPSServerListeningThread::~THTTPSServerListeningThread() {
  Terminate();
  {
    std::lock_guard G(Budget->ShedLock);
    Budget->Shed = nullptr;
  }
  // Every connection ends on its strand (its client handed to the main
  // thread, or released at once when the hand-overs are cancelled); none is
  // ever waiting for the main thread here.
  {
    std::unique_lock G(ConnectionsLock);
    if (!Threads.empty()) AllEnded.wait(G, [this] { return Connections.empty(); });
    Connections.clear();
    Handshakes.clear();
  }
  Io->Work.reset();
  Io->Ioc.stop();
  for (auto& T : Threads) T.join();
  // Steps still pending are destroyed with the io_context; their sessions
  // touch nothing of the listener on the way.
  Io.reset();
}

void THTTPSServerListeningThread::Start() {
  if (!Threads.empty()) return;
  Budget->Limit = SendQueueTotalLimit;
  {
    std::lock_guard G(Budget->ShedLock);
    Budget->Shed = [this] { ShedLargest(); };
  }
  if (SSLMode) {
    try {
      auto Tls = CreateServerTlsContext(CertStore);
      std::lock_guard G(TlsLock);
      Io->Tls = std::move(Tls);
    } catch (const std::exception& E) {
      SetState(TServerState::ssWaitingForPort);
      RaiseError(E.what());
      return;
    }
  }
  asio::post(Io->Strand, [this] {
    SetState(TServerState::ssWaitingForPort);
    if (!ViaRouter) return TryBind();
    // The port router holds the port and hands over each connection.
    BoundPort = ListenPort;
    SetState(TServerState::ssRunning);
  });
  for (unsigned I = 0; I < std::max(1u, IoThreads); ++I)
    Threads.emplace_back([this] { Io->Ioc.run(); });
}

void THTTPSServerListeningThread::ReplaceCertStore(const TCertStore& Store) {
  // Built outside the lock; sessions hold the context they started with.
  auto Tls = CreateServerTlsContext(Store);
  std::lock_guard G(TlsLock);
  Io->Tls = std::move(Tls);
}

void THTTPSServerListeningThread::Terminate() {
  std::vector<std::shared_ptr<THTTPSServerThread>> All;
  {
    std::unique_lock G(ConnectionsLock);
    Terminated = true;
    for (const auto& [Ptr, C] : Connections) All.push_back(C);
  }
  asio::post(Io->Strand, [this] {
    error_code Ignored;
    for (auto& A : Io->Acceptors) A->close(Ignored);
    Io->RetryTimer.cancel();
  });
  for (const auto& C : All) C->Terminate();
}

size_t THTTPSServerListeningThread::ConnectionCount() const {
  std::unique_lock G(ConnectionsLock);
  return Connections.size();
}

void THTTPSServerListeningThread::SetState(TServerState S) {
  CurrentState = S;
  if (OnServerState) Main.Post([Cb = OnServerState, S] { Cb(S); }, nullptr);
}

void THTTPSServerListeningThread::RaiseError(const std::string& Text) {
  if (OnServerError) Main.Post([Cb = OnServerError, Text] { Cb(Text); }, nullptr);
}

// Loopback only, or every address; IPv4 first (it fixes the port when 0 was
// asked for), then IPv6 on the same port. A machine without IPv6 listens on
// IPv4 alone; IPv6 taken by another program is a failed bind like IPv4.
void THTTPSServerListeningThread::TryBind() {
  if (Terminated) return;
  const asio::ip::address V4 = ListenOnNetwork
                                   ? asio::ip::address(asio::ip::address_v4::any())
                                   : asio::ip::address(asio::ip::address_v4::loopback());
  const asio::ip::address V6 = ListenOnNetwork
                                   ? asio::ip::address(asio::ip::address_v6::any())
                                   : asio::ip::address(asio::ip::address_v6::loopback());
  std::vector<std::unique_ptr<tcp::acceptor>> Bound;
  std::vector<tcp> Protocols;
  error_code Ec;
  uint16_t Port = ListenPort;
  for (const auto& Address : {V4, V6}) {
    auto A = std::make_unique<tcp::acceptor>(Io->Strand);
    const tcp::endpoint Endpoint(Address, Port);
    // Close-on-exec from the start: a program the service starts (an office
    // conversion) must never hold the port.
    const int Fd =
        ::socket(Endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0)
      Ec = error_code(errno, asio::error::get_system_category());
    else
      A->assign(Endpoint.protocol(), Fd, Ec);
    if (Ec && Fd >= 0) ::close(Fd);
    if (!Ec) A->non_blocking(true, Ec);
    // SO_REUSEADDR on Linux only lets the port be bound again while
    // connections of an earlier run linger in TIME_WAIT (a restart right
    // after quitting); it never lets a second listener share the port.
    if (!Ec) A->set_option(asio::socket_base::reuse_address(true), Ec);
    if (!Ec && Address.is_v6()) A->set_option(asio::ip::v6_only(true), Ec);
    if (!Ec) A->bind(Endpoint, Ec);
    if (!Ec) A->listen(asio::socket_base::max_listen_connections, Ec);
    if (Ec && Address.is_v6() && Ec != asio::error::address_in_use) {
      Ec = {};  // no IPv6 on this machine
      continue;
    }
    if (Ec) break;
    Port = A->local_endpoint(Ec).port();
    Bound.push_back(std::move(A));
    Protocols.push_back(Endpoint.protocol());
  }
  if (Ec) {
    // Reported once per run of failures; tried again until it works or the
    // service quits. A port held by another user's program (another user's
    // service on a shared machine) is said plainly: it will not go away by
    // itself.
    const auto Holder =
        Ec == asio::error::address_in_use ? ListeningPortOwner(ListenPort) : std::nullopt;
    const bool Foreign = Holder && *Holder != static_cast<uint32_t>(::geteuid());
    PortHolder = Foreign ? static_cast<int64_t>(*Holder) : -1;
    if (!BindFailureReported)
      RaiseError(Foreign
                     ? "Port " + std::to_string(ListenPort) +
                           " is held by a program of another user (uid " + std::to_string(*Holder) +
                           "): this user's service cannot listen until it ends. On a "
                           "machine shared by several users, the administrator enables "
                           "the port router (zelvio-router.socket)."
                     : std::string("Failed to bind socket to the port"));
    BindFailureReported = true;
    Io->RetryTimer.expires_after(BindRetryInterval);
    Io->RetryTimer.async_wait([this](error_code E) {
      if (!E) TryBind();
    });
    return;
  }
  BindFailureReported = false;
  PortHolder = -1;
  Io->Acceptors = std::move(Bound);
  Io->Protocols = std::move(Protocols);
  BoundPort = Port;
  SetState(TServerState::ssRunning);
  for (size_t I = 0; I < Io->Acceptors.size(); ++I) DoAccept(I);
}

void THTTPSServerListeningThread::DoAccept(size_t Index) {
  if (Terminated) return;
  // Accepted with accept4 so that the socket is close-on-exec from the
  // start (Asio's own accept leaves it inheritable until a later fcntl).
  Io->Acceptors[Index]->async_wait(tcp::acceptor::wait_read, [this, Index](error_code Ec) {
    if (Terminated || Ec == asio::error::operation_aborted) return;
    int Fd = -1;
    if (!Ec) {
      Fd = ::accept4(Io->Acceptors[Index]->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED))
        return DoAccept(Index);
    }
    if (Fd < 0) {
      // Out of descriptors and the like: try again shortly.
      auto Timer = std::make_shared<asio::steady_timer>(Io->Strand, std::chrono::milliseconds(50));
      Timer->async_wait([this, Index, Timer](error_code E) {
        if (!E) DoAccept(Index);
      });
      return;
    }
    Accepted(Fd, Io->Protocols[Index].family());
    DoAccept(Index);
  });
}

void THTTPSServerListeningThread::AdoptSocket(int Fd) {
  asio::post(Io->Ioc, [this, Fd] {
    sockaddr_storage A{};
    socklen_t L = sizeof(A);
    if (Terminated || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) != 0) {
      ::close(Fd);
      return;
    }
    Accepted(Fd, A.ss_family);
  });
}

std::string THTTPSServerListeningThread::ForeignLocalPeer(int Fd) const {
  if (!OnlyOwnUser || !PeerIsLoopback(Fd)) return {};
  const auto Owner = LocalPeerOwner(Fd);
  const uint32_t Self = static_cast<uint32_t>(::geteuid());
  if (Owner && *Owner == Self) return {};
  return Owner ? "A connection of another user (uid " + std::to_string(*Owner) +
                     ") to this user's service was closed"
               : std::string("A local connection whose user cannot be told was closed");
}

void THTTPSServerListeningThread::Accepted(int Fd, int Family) {
  // A connection from this machine is served only when it comes from a
  // program of the service's own user: another local account must not
  // print, scan or open devices in this user's name by forging an Origin.
  if (const std::string Refusal = ForeignLocalPeer(Fd); !Refusal.empty()) {
    RaiseError(Refusal);
    ::close(Fd);
    return;
  }
  // Each connection gets a strand of its own.
  tcp::socket Socket(asio::make_strand(Io->Ioc));
  error_code Ec;
  Socket.assign(Family == AF_INET6 ? tcp::v6() : tcp::v4(), Fd, Ec);
  if (Ec) {
    ::close(Fd);
    return;
  }
  // Replies often go out as two small messages (the reply, then the last
  // message): without this the second waits for the peer's delayed ACK.
  error_code NoDelayEc;
  Socket.set_option(tcp::no_delay(true), NoDelayEc);

  TConnectionLimits Limits;
  Limits.SendQueueLimit = SendQueueLimit;
  Limits.SendTimeout = SendTimeout;
  Limits.HandshakeTimeout = HandshakeTimeout;
  Limits.MaxBinaryMessage = MaxMessageSize;
  Limits.MaxTextMessage = MaxTextMessageSize;
  Limits.Budget = Budget;
  auto Connection = std::make_shared<THTTPSServerThread>(Main, Limits);
  Connection->OnServerState = OnServerState;
  Connection->OnServerError = OnServerError;
  Connection->OnCheckOrigin = OnCheckOrigin;
  Connection->OnTextMessage = OnTextMessage;
  Connection->OnBinaryMessage = OnBinaryMessage;
  std::shared_ptr<asio::ssl::context> Tls;
  {
    std::lock_guard G(TlsLock);
    Tls = Io->Tls;
  }
  auto Session = MakeWebSocketSession(std::move(Socket), Tls, Connection, *this);

  std::shared_ptr<THTTPSServerThread> Oldest;
  {
    std::unique_lock G(ConnectionsLock);
    if (Terminated) {
      // Never started: ending it lets go of the session and its socket.
      G.unlock();
      Connection->EnterEnded();
      return;
    }
    Connections.emplace(Connection.get(), Connection);
    Connection->HandshakeSlot = Handshakes.insert(Handshakes.end(), Connection);
    Connection->InHandshakes = true;
    // Full: the oldest handshake goes, so that a real page gets in.
    if (Handshakes.size() > MaxHandshakes) {
      Oldest = Handshakes.front();
      Handshakes.pop_front();
      Oldest->InHandshakes = false;
    }
  }
  if (Oldest) Oldest->Terminate();
  Session->Start();
}

void THTTPSServerListeningThread::ShedLargest() {
  std::shared_ptr<THTTPSServerThread> Largest;
  uint64_t Most = 0, Total = 0;
  {
    std::unique_lock G(ConnectionsLock);
    for (const auto& [Ptr, C] : Connections) {
      // A page already going no longer counts: its bytes go with it.
      if (C->Ending()) continue;
      const uint64_t Queued = C->QueuedNow();
      Total += Queued;
      if (Queued > Most) {
        Most = Queued;
        Largest = C;
      }
    }
  }
  if (Largest && Total > Budget->Limit) Largest->Shed();
}

bool THTTPSServerListeningThread::TakePageSlot() {
  size_t Now = Pages.load();
  do {
    if (Now >= MaxPages) return false;
  } while (!Pages.compare_exchange_weak(Now, Now + 1));
  return true;
}

void THTTPSServerListeningThread::ReleasePageSlot() { --Pages; }

void THTTPSServerListeningThread::LeaveHandshakes(THTTPSServerThread& Connection) {
  std::unique_lock G(ConnectionsLock);
  if (!Connection.InHandshakes) return;
  Connection.InHandshakes = false;
  Handshakes.erase(Connection.HandshakeSlot);
}

void THTTPSServerListeningThread::ConnectionEnded(THTTPSServerThread& Connection) {
  std::unique_lock G(ConnectionsLock);
  Connections.erase(&Connection);
  if (Connections.empty()) AllEnded.notify_all();
}

}  // namespace zelvio
