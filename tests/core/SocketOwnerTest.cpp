// The owner of a loopback connection's other end, asked of the kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "core/SocketOwner.h"
#include "core/UniqueFd.h"

using namespace zelvio;

namespace {

// A listening socket on an ephemeral loopback port of the family.
struct TListener {
  TUniqueFd Fd;
  sockaddr_storage Address{};
  socklen_t Length = 0;
  // The zeroed Address carries port 0, so bind lets the kernel pick a free port and parallel runs
  // don't collide. An object is ready for Connect once the constructor returns.
  explicit TListener(int Family) {
    Fd.Reset(::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (Family == AF_INET) {
      auto& In = reinterpret_cast<sockaddr_in&>(Address);
      In.sin_family = AF_INET;
      In.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      Length = sizeof(In);
    } else {
      auto& In6 = reinterpret_cast<sockaddr_in6&>(Address);
      In6.sin6_family = AF_INET6;
      In6.sin6_addr = in6addr_loopback;
      Length = sizeof(In6);
    }
    EXPECT_EQ(::bind(Fd.Get(), reinterpret_cast<sockaddr*>(&Address), Length), 0);
    EXPECT_EQ(::listen(Fd.Get(), 4), 0);
    // Writes the port the kernel chose back into Address; without it Connect would still aim at
    // port 0.
    EXPECT_EQ(::getsockname(Fd.Get(), reinterpret_cast<sockaddr*>(&Address), &Length), 0);
  }
  // The caller owns the returned descriptor and closes it. The kernel completes the connection
  // into the listen backlog, so this returns before anyone has called accept.
  int Connect() const {
    const int C = ::socket(Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(C, reinterpret_cast<const sockaddr*>(&Address), Length), 0);
    return C;
  }
};

}  // namespace

TEST(SocketOwner, AConnectionOfThisUserIsOwnedByThisUserOnBothFamilies) {
  for (int Family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(Family);
    TListener L(Family);
    const int Client = L.Connect();
    const int Served = ::accept4(L.Fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(Served, 0);
    EXPECT_TRUE(PeerIsLoopback(Served));
    // This same process made the client socket, so the owner must be its own effective user.
    EXPECT_EQ(LocalPeerOwner(Served), ::geteuid());
    // Asked often: a new connection must not wait on it.
    const auto Began = std::chrono::steady_clock::now();
    for (int I = 0; I < 1000; ++I) (void)LocalPeerOwner(Served);
    // The mean of 1000 lookups, recorded in whole microseconds (2.7 becomes 2). It is reported
    // only; no limit is asserted.
    const auto Each = (std::chrono::steady_clock::now() - Began) / 1000;
    RecordProperty(
        "us_per_lookup",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(Each).count()));
    ::close(Served);
    ::close(Client);
  }
}

TEST(SocketOwner, AConnectionOfAnotherUserIsOwnedByThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TListener L(AF_INET);
  int Ready[2];
  ASSERT_EQ(::pipe2(Ready, O_CLOEXEC), 0);
  const pid_t Child = ::fork();
  if (Child == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // groups.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    const int C = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(C, reinterpret_cast<const sockaddr*>(&L.Address), L.Length) != 0) _exit(3);
    // Blocking here keeps the client socket open, so its owner can still be looked up while the
    // parent asks.
    char B = 0;
    (void)::read(Ready[0], &B, 1);  // until the parent has asked
    _exit(0);
  }
  const int Served = ::accept4(L.Fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(Served, 0);
  EXPECT_EQ(LocalPeerOwner(Served), 65534u);
  ASSERT_EQ(::write(Ready[1], "x", 1), 1);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  // The child's exit code tells which step failed: 2 for changing ids, 3 for connecting.
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  ::close(Served);
  ::close(Ready[0]);
  ::close(Ready[1]);
}
