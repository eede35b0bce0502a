/*
 * Sorts the listening sockets by family, then polls them together with the wake pipe and one
 * socket per registered service, rebuilding the poll list on each round. A registration fills
 * Services, keyed by uid; an accepted TCP connection is looked up there by its owner, and its
 * descriptor goes out over the socket found. Stop() reaches the loop through an atomic flag and
 * the pipe, so Services stays with the loop's thread and needs no lock.
 */
#include "router/PortRouter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/SocketOwner.h"

namespace zelvio {

namespace {

int Family(int Fd) {
  sockaddr_storage A{};
  socklen_t L = sizeof(A);
  return ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) == 0 ? A.ss_family : -1;
}

// Hands Fd to the service over its registration socket; false when the
// service cannot take it now (gone, or not reading).
bool Pass(int Service, int Fd) {
  // SCM_RIGHTS on a stream socket needs at least one byte of ordinary data to travel with, hence
  // this filler.
  char Byte = 'c';
  iovec Io{&Byte, 1};
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
  msghdr Message{};
  Message.msg_iov = &Io;
  Message.msg_iovlen = 1;
  Message.msg_control = Control;
  Message.msg_controllen = sizeof(Control);
  cmsghdr* C = CMSG_FIRSTHDR(&Message);
  C->cmsg_level = SOL_SOCKET;
  C->cmsg_type = SCM_RIGHTS;
  C->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(C), &Fd, sizeof(int));
  ssize_t N;
  do {
    // MSG_DONTWAIT keeps a service with a full socket buffer from stalling the loop for all users;
    // the call then fails and the caller closes the connection.
    N = ::sendmsg(Service, &Message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (N < 0 && errno == EINTR);
  return N == 1;
}

}  // namespace

TPortRouter::TPortRouter(std::vector<int> ListeningFds) {
  for (int Fd : ListeningFds) (Family(Fd) == AF_UNIX ? Unix : Tcp).push_back(Fd);
  // Without a pipe both ends stay -1: poll() skips negative descriptors, and Stop() and the
  // destructor test for them.
  if (::pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) Wake[0] = Wake[1] = -1;
  Log = [](const std::string& Line) { std::cerr << Line << std::endl; };
}

TPortRouter::~TPortRouter() {
  for (int Fd : Tcp) ::close(Fd);
  for (int Fd : Unix) ::close(Fd);
  for (const auto& [Uid, Fd] : Services) ::close(Fd);
  for (int Fd : Wake)
    if (Fd >= 0) ::close(Fd);
}

void TPortRouter::Stop() {
  // The flag is set before the write, so the loop finds it set once the pipe wakes it.
  Stopping = true;
  if (Wake[1] >= 0) (void)!::write(Wake[1], "x", 1);
}

int TPortRouter::Run() {
  if (Tcp.empty() || Unix.empty()) {
    Log("zelvio-router: needs the port's sockets and the registration socket");
    return 2;
  }
  while (!Stopping) {
    std::vector<pollfd> Fds;
    Fds.push_back({Wake[0], POLLIN, 0});
    for (int Fd : Tcp) Fds.push_back({Fd, POLLIN, 0});
    for (int Fd : Unix) Fds.push_back({Fd, POLLIN, 0});
    // A registered service's socket becomes readable when it goes.
    for (const auto& [Uid, Fd] : Services) Fds.push_back({Fd, POLLIN, 0});
    if (::poll(Fds.data(), Fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("zelvio-router: poll: ") + std::strerror(errno));
      return 1;
    }
    // Walks Fds in the order it was filled. With two TCP sockets, one Unix socket and one service,
    // 0 is the pipe, 1 and 2 are TCP, 3 is Unix and 4 the service. Services registered during this
    // pass are not in Fds and wait for the next poll.
    size_t I = 1;
    for (int Fd : Tcp)
      if (Fds[I++].revents != 0) AcceptConnection(Fd);
    for (int Fd : Unix)
      if (Fds[I++].revents != 0) AcceptRegistration(Fd);
    for (; I < Fds.size(); ++I)
      if (Fds[I].revents != 0) Drop(Fds[I].fd);
  }
  return 0;
}

void TPortRouter::AcceptConnection(int Listener) {
  const int Fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (Fd < 0) return;
  // An owner that cannot be told gives end() as well, so both cases share the refusal below and
  // differ only in the log line. A passed descriptor is a duplicate, so the router's own is closed
  // on every path.
  const auto Owner = LocalPeerOwner(Fd);
  const auto Found = Owner ? Services.find(*Owner) : Services.end();
  if (Found == Services.end()) {
    Log(Owner ? "zelvio-router: no service of uid " + std::to_string(*Owner) +
                    " is running; its connection was closed"
              : std::string("zelvio-router: a connection whose user cannot be told was closed"));
  } else if (!Pass(Found->second, Fd)) {
    Log("zelvio-router: the service of uid " + std::to_string(Found->first) +
        " did not take a connection; it was closed");
  }
  ::close(Fd);
}

void TPortRouter::AcceptRegistration(int Listener) {
  const int Fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (Fd < 0) return;
  ucred Peer{};
  socklen_t L = sizeof(Peer);
  char Hello[64] = {};
  // The hello line arrives with the connection; a peer that sends nothing
  // at once is not a service.
  pollfd P{Fd, POLLIN, 0};
  // 18 bytes, which must come in a single read. N stays 0 when the credentials or the wait fail,
  // and so fails the comparison too.
  const size_t Want = std::strlen(RouterHello);
  ssize_t N = 0;
  if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &L) == 0 && ::poll(&P, 1, 1000) == 1)
    N = ::recv(Fd, Hello, Want, MSG_DONTWAIT);
  if (N != static_cast<ssize_t>(Want) || std::memcmp(Hello, RouterHello, Want) != 0) {
    ::close(Fd);
    return;
  }
  // One service per uid, the latest winning: the old socket is closed before its entry is
  // overwritten, or its descriptor would leak.
  if (const auto Old = Services.find(Peer.uid); Old != Services.end()) ::close(Old->second);
  Services[Peer.uid] = Fd;
  (void)!::send(Fd, "ok\n", 3, MSG_NOSIGNAL);
  Log("zelvio-router: the service of uid " + std::to_string(Peer.uid) + " registered");
}

void TPortRouter::Drop(int Service) {
  for (auto It = Services.begin(); It != Services.end(); ++It)
    if (It->second == Service) {
      Log("zelvio-router: the service of uid " + std::to_string(It->first) + " went");
      ::close(It->second);
      Services.erase(It);
      return;
    }
}

}  // namespace zelvio
