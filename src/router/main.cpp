// zelvio-router: started by systemd's socket unit (zelvio-router.socket,
// which passes the port's sockets and the registration socket), or by hand
// with --listen and --registration for tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "router/PortRouter.h"

namespace {

// The signal handler is a captureless lambda and can reach the router only through a global.
zelvio::TPortRouter* Running = nullptr;

// A whole number of the environment or the command line; -1 when it is none.
long Number(const char* Text) {
  // An unset environment variable arrives here as null and counts as no number.
  if (Text == nullptr || *Text == '\0') return -1;
  char* End = nullptr;
  errno = 0;
  const long Value = std::strtol(Text, &End, 10);
  // The whole text must be consumed: "12" gives 12, while "12x" stops at the x and gives -1. An
  // overflow sets errno, and negative input is refused so that -1 can only mean failure.
  return errno != 0 || *End != '\0' || Value < 0 ? -1 : Value;
}

int ListenTcp(const std::string& Address, int Port) {
  const bool V6 = Address.find(':') != std::string::npos;
  const int Fd = ::socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int One = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
  sockaddr_storage A{};
  // The length of the address actually filled in, since the storage is larger than either kind.
  socklen_t L;
  if (V6) {
    auto& In6 = reinterpret_cast<sockaddr_in6&>(A);
    In6.sin6_family = AF_INET6;
    In6.sin6_port = htons(static_cast<uint16_t>(Port));
    ::inet_pton(AF_INET6, Address.c_str(), &In6.sin6_addr);
    ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &One, sizeof(One));
    L = sizeof(In6);
  } else {
    auto& In = reinterpret_cast<sockaddr_in&>(A);
    In.sin_family = AF_INET;
    In.sin_port = htons(static_cast<uint16_t>(Port));
    ::inet_pton(AF_INET, Address.c_str(), &In.sin_addr);
    L = sizeof(In);
  }
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), L) != 0 || ::listen(Fd, 128) != 0) {
    std::cerr << "zelvio-router: cannot listen on " << Address << " port " << Port << ": "
              << std::strerror(errno) << "\n";
    std::exit(1);
  }
  return Fd;
}

// Removes whatever is left at Path before binding, because bind() fails on an existing name, even
// one left by a process that has ended. The mode is widened after the bind, which creates the
// socket file. Failure to listen ends the process with code 1.
int ListenUnix(const std::string& Path) {
  const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  std::strncpy(A.sun_path, Path.c_str(), sizeof(A.sun_path) - 1);
  ::unlink(Path.c_str());
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 || ::listen(Fd, 16) != 0) {
    std::cerr << "zelvio-router: cannot listen on " << Path << ": " << std::strerror(errno) << "\n";
    std::exit(1);
  }
  // Every user's service registers here; the router checks who it is.
  ::chmod(Path.c_str(), 0666);
  return Fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> Fds;
  // Sockets from systemd: LISTEN_FDS of them from descriptor 3, for this process.
  const char* Pid = std::getenv("LISTEN_PID");
  const char* Count = std::getenv("LISTEN_FDS");
  // An unset LISTEN_PID gives -1, which is no process id, so inherited variables meant for another
  // process are ignored. LISTEN_FDS=2 adds descriptors 3 and 4; an unset count adds none.
  if (Number(Pid) == ::getpid())
    for (long I = 0; I < Number(Count); ++I) Fds.push_back(static_cast<int>(3 + I));
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    // An option short of its values fails this test and ends in the usage message.
    if (Arg == "--listen" && I + 2 < argc) {
      const long Port = Number(argv[I + 2]);
      if (Port <= 0 || Port > 65535) {
        std::cerr << "zelvio-router: not a port: " << argv[I + 2] << "\n";
        return 2;
      }
      Fds.push_back(ListenTcp(argv[I + 1], static_cast<int>(Port)));
      I += 2;
    } else if (Arg == "--registration" && I + 1 < argc) {
      Fds.push_back(ListenUnix(argv[++I]));
    } else {
      std::cerr << "usage: zelvio-router [--listen ADDRESS PORT]... [--registration PATH]\n"
                   "  (without options: the sockets systemd passes)\n";
      return 2;
    }
  }
  // From here the router owns the descriptors and closes them in its destructor.
  zelvio::TPortRouter Router(Fds);
  // Set before the handlers are installed, so that a signal finds the router.
  Running = &Router;
  struct sigaction Stop {};
  Stop.sa_handler = [](int) {
    // Stop() only sets an atomic flag and writes to a non-blocking pipe, both of which a signal
    // handler may do.
    if (Running != nullptr) Running->Stop();
  };
  ::sigaction(SIGTERM, &Stop, nullptr);
  ::sigaction(SIGINT, &Stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return Router.Run();
}
