// The owner of a loopback connection's other end, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG): an exact lookup of the TCP socket whose
// local end is our peer and whose remote end is us.
#include "core/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvio {

namespace {

bool Loopback(const sockaddr_storage& A) {
  if (A.ss_family == AF_INET) {
    const auto& In = reinterpret_cast<const sockaddr_in&>(A);
    return (ntohl(In.sin_addr.s_addr) >> 24) == 127;
  }
  if (A.ss_family == AF_INET6) {
    const auto& In6 = reinterpret_cast<const sockaddr_in6&>(A);
    if (IN6_IS_ADDR_LOOPBACK(&In6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&In6.sin6_addr) && In6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Fails when Fd is not connected. Both ends must share a family, because the request has a single
// family field for the two addresses.
bool Ends(int Fd, sockaddr_storage& Ours, sockaddr_storage& Theirs) {
  socklen_t L1 = sizeof(Ours), L2 = sizeof(Theirs);
  return ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Ours), &L1) == 0 &&
         ::getpeername(Fd, reinterpret_cast<sockaddr*>(&Theirs), &L2) == 0 &&
         Ours.ss_family == Theirs.ss_family;
}

// Port and address of one end in the form the diagnostics want.
void Fill(const sockaddr_storage& A, __be16& Port, __be32 (&Address)[4]) {
  // An IPv4 address fills only the first of the four words; the others must be zero. Ports and
  // addresses stay in network byte order, as the sockets give them.
  std::memset(Address, 0, sizeof(Address));
  if (A.ss_family == AF_INET) {
    const auto& In = reinterpret_cast<const sockaddr_in&>(A);
    Port = In.sin_port;
    Address[0] = In.sin_addr.s_addr;
  } else {
    const auto& In6 = reinterpret_cast<const sockaddr_in6&>(A);
    Port = In6.sin6_port;
    std::memcpy(Address, &In6.sin6_addr, sizeof(In6.sin6_addr));
  }
}

}  // namespace

bool PeerIsLoopback(int Fd) {
  sockaddr_storage Ours{}, Theirs{};
  return Ends(Fd, Ours, Theirs) && Loopback(Theirs);
}

// Gives the user id of the process side at the peer's end, as the kernel records it for that
// socket. Empty when the peer is not on loopback, the query fails or no such socket is found.
std::optional<uint32_t> LocalPeerOwner(int Fd) {
  sockaddr_storage Ours{}, Theirs{};
  if (!Ends(Fd, Ours, Theirs) || !Loopback(Theirs)) return std::nullopt;

  const int Nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (Nl < 0) return std::nullopt;
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } Message{};
  Message.Header.nlmsg_len = sizeof(Message);
  Message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket with these ends instead of listing many.
  Message.Header.nlmsg_flags = NLM_F_REQUEST;
  Message.Request.sdiag_family = static_cast<__u8>(Ours.ss_family);
  Message.Request.sdiag_protocol = IPPROTO_TCP;
  Message.Request.idiag_states = ~0u;
  // The socket looked for has the peer as its local end and us as its remote end.
  Fill(Theirs, Message.Request.id.idiag_sport, Message.Request.id.idiag_src);
  Fill(Ours, Message.Request.id.idiag_dport, Message.Request.id.idiag_dst);
  // The cookie would tie the lookup to one known socket; this value tells the kernel not to
  // compare it.
  Message.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  Message.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl Kernel{};
  Kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> Owner;
  if (::sendto(Nl, &Message, sizeof(Message), 0, reinterpret_cast<sockaddr*>(&Kernel),
               sizeof(Kernel)) == static_cast<ssize_t>(sizeof(Message))) {
    alignas(nlmsghdr) char Buffer[8192];
    ssize_t N;
    do {
      N = ::recv(Nl, Buffer, sizeof(Buffer), 0);
    } while (N < 0 && errno == EINTR);
    for (auto* H = reinterpret_cast<nlmsghdr*>(Buffer); N > 0 && NLMSG_OK(H, N);
         H = NLMSG_NEXT(H, N)) {
      // A lookup that finds nothing is answered with an error message, which leaves Owner empty.
      if (H->nlmsg_type == NLMSG_ERROR || H->nlmsg_type == NLMSG_DONE) break;
      if (H->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* Found = static_cast<const inet_diag_msg*>(NLMSG_DATA(H));
      Owner = Found->idiag_uid;
      break;
    }
  }
  ::close(Nl);
  return Owner;
}

// Asks for the listening TCP sockets of IPv4, then of IPv6, and returns the owner of the first one
// on Port. IPv6 is asked only when IPv4 gave no match.
std::optional<uint32_t> ListeningPortOwner(uint16_t Port) {
  for (const int Family : {AF_INET, AF_INET6}) {
    const int Nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (Nl < 0) return std::nullopt;
    struct {
      nlmsghdr Header;
      inet_diag_req_v2 Request;
    } Message{};
    Message.Header.nlmsg_len = sizeof(Message);
    Message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    Message.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    Message.Request.sdiag_family = static_cast<__u8>(Family);
    Message.Request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states: state 10 is bit 10, the value 1024.
    Message.Request.idiag_states = 1u << 10;  // TCP_LISTEN
    sockaddr_nl Kernel{};
    Kernel.nl_family = AF_NETLINK;
    std::optional<uint32_t> Owner;
    // A request that could not be sent skips the reading, and the next family is still tried.
    bool Done = ::sendto(Nl, &Message, sizeof(Message), 0, reinterpret_cast<sockaddr*>(&Kernel),
                         sizeof(Kernel)) != static_cast<ssize_t>(sizeof(Message));
    // A dump may span several datagrams, so reading goes on until the end message, an error or a
    // match.
    while (!Done && !Owner) {
      alignas(nlmsghdr) char Buffer[16384];
      ssize_t N = ::recv(Nl, Buffer, sizeof(Buffer), 0);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      for (auto* H = reinterpret_cast<nlmsghdr*>(Buffer); NLMSG_OK(H, N); H = NLMSG_NEXT(H, N)) {
        if (H->nlmsg_type == NLMSG_DONE || H->nlmsg_type == NLMSG_ERROR) {
          Done = true;
          break;
        }
        const auto* Found = static_cast<const inet_diag_msg*>(NLMSG_DATA(H));
        // The listener's own port is the source port, in network order. Unswapped on a
        // little-endian machine, 8080 (0x1F90) would read as 36895 (0x901F) and never match.
        if (ntohs(Found->id.idiag_sport) == Port) {
          Owner = Found->idiag_uid;
          // Leaves only the inner loop; the outer one then stops because Owner is set.
          break;
        }
      }
    }
    ::close(Nl);
    if (Owner) return Owner;
  }
  return std::nullopt;
}

}  // namespace zelvio
