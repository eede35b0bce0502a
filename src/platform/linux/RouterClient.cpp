/*
 * Keeps a user's service registered with the router over a Unix socket and hands the connections
 * that arrive there to a callback. The constructor starts a thread on Run, which connects, lets
 * Serve send the hello and receive descriptors until the link breaks, then pauses and tries again.
 * The destructor ends both loops through the Stopping flag and the Wake pipe.
 */
#include "platform/linux/RouterClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelvio {

namespace {

// The router's hello line (the router's own header keeps the same text).
const char* const Hello = "zelvio-register 1\n";

}  // namespace

std::string RouterSocketPath() {
  const char* Env = std::getenv("ZELVIO_ROUTER_SOCKET");
  return Env != nullptr && *Env != '\0' ? Env : "/run/zelvio-router.sock";
}

bool RouterInUse() {
  struct stat St {};
  return ::stat(RouterSocketPath().c_str(), &St) == 0 && S_ISSOCK(St.st_mode);
}

TRouterClient::TRouterClient(std::string SocketPath, std::function<void(int Fd)> Connection,
                             std::function<void(const std::string&)> Logger)
    : Path(std::move(SocketPath)), OnConnection(std::move(Connection)), Log(std::move(Logger)) {
  if (::pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) Wake[0] = Wake[1] = -1;
  // Started last, since the new thread uses Wake at once.
  Thread = std::thread([this] { Run(); });
}

TRouterClient::~TRouterClient() {
  // Set before the byte is written, so that the woken thread finds it true. The byte is never
  // read: the pipe stays readable and cuts short any later poll too.
  Stopping = true;
  if (Wake[1] >= 0) (void)!::write(Wake[1], "x", 1);
  if (Thread.joinable()) Thread.join();
  for (int Fd : Wake)
    if (Fd >= 0) ::close(Fd);
}

void TRouterClient::Run() {
  // One failure message per outage, not one per second; a registration that worked resets it.
  bool Said = false;
  while (!Stopping) {
    const int Socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::strncpy(A.sun_path, Path.c_str(), sizeof(A.sun_path) - 1);
    if (Socket >= 0 && ::connect(Socket, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0 &&
        Serve(Socket)) {
      Said = false;
      if (!Stopping) Log("Port router: the registration ended; registering again");
    } else if (!Said && !Stopping) {
      Log("Port router: cannot register at \"" + Path + "\": " + std::strerror(errno) +
          "; trying again every second");
      Said = true;
    }
    if (Socket >= 0) ::close(Socket);
    IsRegistered = false;
    // The one-second pause between attempts; the destructor's byte ends it early.
    pollfd P{Wake[0], POLLIN, 0};
    ::poll(&P, 1, 1000);
  }
}

bool TRouterClient::Serve(int Socket) {
  const size_t Length = std::strlen(Hello);
  if (::send(Socket, Hello, Length, MSG_NOSIGNAL) != static_cast<ssize_t>(Length)) return false;
  bool Started = false;
  while (!Stopping) {
    pollfd P[2] = {{Socket, POLLIN, 0}, {Wake[0], POLLIN, 0}};
    if (::poll(P, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Started;
    }
    if (P[1].revents != 0) return Started;
    char Bytes[8];
    iovec Io{Bytes, sizeof(Bytes)};
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr Message{};
    Message.msg_iov = &Io;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof(Control);
    const ssize_t N = ::recvmsg(Socket, &Message, MSG_CMSG_CLOEXEC);
    if (N <= 0) return Started;
    // Only this answer makes it a registration: if the link ends earlier, Serve returns false and
    // Run logs a failure.
    if (!Started && N >= 3 && std::memcmp(Bytes, "ok\n", 3) == 0) {
      Started = true;
      IsRegistered = true;
      Log("Port router: registered at \"" + Path + "\"");
    }
    for (cmsghdr* C = CMSG_FIRSTHDR(&Message); C != nullptr; C = CMSG_NXTHDR(&Message, C)) {
      if (C->cmsg_level != SOL_SOCKET || C->cmsg_type != SCM_RIGHTS) continue;
      // The payload length divided by the size of an int: 8 bytes after the header are two
      // descriptors.
      const size_t Count = (C->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t I = 0; I < Count; ++I) {
        int Fd;
        std::memcpy(&Fd, CMSG_DATA(C) + I * sizeof(int), sizeof(int));
        // Without a callback nobody would own the descriptor, so it is closed here.
        if (OnConnection)
          OnConnection(Fd);
        else
          ::close(Fd);
      }
    }
  }
  return Started;
}

}  // namespace zelvio
