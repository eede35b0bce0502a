/*
 * Listens on a loopback port the kernel picks and lets one thread drain the connections one after
 * another. The thread shares its counters with the test through atomics and the kept bytes through
 * Lock.
 */
#include "support/TcpSink.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zelvio::test {

TTcpSink::TTcpSink(bool Keep) : KeepBytes(Keep) {
  Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof(A);
  if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) != 0 || listen(Fd, 8) != 0)
    throw std::runtime_error("TCP sink: cannot listen");
  BoundPort = ntohs(A.sin_port);
  Thread = std::thread([this] {
    std::vector<char> Buf(1 << 20);
    for (;;) {
      const int C = accept(Fd, nullptr, nullptr);
      if (C < 0) return;
      ssize_t N;
      while ((N = read(C, Buf.data(), Buf.size())) > 0) {
        Received += static_cast<uint64_t>(N);
        if (KeepBytes) {
          std::lock_guard G(Lock);
          Kept.append(Buf.data(), static_cast<size_t>(N));
        }
      }
      close(C);
      // Counted after the read loop, so a test that sees Connections() rise finds that
      // connection's bytes complete.
      ++Ended;
    }
  });
}

TTcpSink::~TTcpSink() {
  // Wakes the thread out of accept, which then fails and ends the loop that join waits for.
  shutdown(Fd, SHUT_RDWR);
  close(Fd);
  Thread.join();
}

std::string TTcpSink::Bytes() {
  std::lock_guard G(Lock);
  return Kept;
}

}  // namespace zelvio::test
