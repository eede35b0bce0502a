// The plain-HTTP probe port: the same answers as the secure port's probe,
// for GET / only, on the loopback address, and a port held by another
// program is waited for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/KorUtils.h"
#include "server/ProbeServer.h"

namespace zelvio {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to 127.0.0.1:Port; -1 when it fails.
int ConnectTo(uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  // The descriptor is closed on failure so that repeated attempts, as from WaitFor, do not use up
  // the process's open files.
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
    ::close(Fd);
    return -1;
  }
  // A read that gets nothing for 10 seconds fails instead of blocking, so a server that neither
  // answers nor closes makes a test fail rather than hang.
  timeval Limit{10, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  return Fd;
}

// One request and everything the server sends until it closes: the
// status (0 when it closed without a word), the header lines, the body.
struct TAnswer {
  // Stays 0 as well when the connection fails or the reply is not complete HTTP/1.1, so a 0 alone
  // does not tell which of these happened.
  int Status = 0;
  std::string Headers, Body;
};
// The end of the answer is found by the server closing the connection, not by a length header, so
// this suits only servers that close after one reply.
TAnswer Exchange(uint16_t Port, const std::string& Request) {
  TAnswer A;
  const int Fd = ConnectTo(Port);
  if (Fd < 0) return A;
  (void)!::write(Fd, Request.data(), Request.size());
  std::string All;
  char Buf[4096];
  // Both the orderly close (0) and an error or expired time limit (-1) end the loop; what came
  // before is kept and parsed.
  for (ssize_t N; (N = ::read(Fd, Buf, sizeof Buf)) > 0;) All.append(Buf, static_cast<size_t>(N));
  ::close(Fd);
  const size_t End = All.find("\r\n\r\n");
  if (All.rfind("HTTP/1.1 ", 0) != 0 || End == std::string::npos) return A;
  // The prefix "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the three characters from
  // offset 9 are "200".
  A.Status = std::stoi(All.substr(9, 3));
  A.Headers = All.substr(0, End);
  A.Body = All.substr(End + 4);
  return A;
}

// The origin "null" falls through to spUnknown here, so its missing answer in the cases below is
// the server's own rule and not a result of this lookup.
TSitePermission Stored(const std::string& Origin) {
  return Origin == "https://a.example"   ? spAllowed
         : Origin == "https://b.example" ? spBlocked
                                         : spUnknown;
}

bool WaitFor(const std::function<bool()>& Check) {
  // 400 rounds of 25 ms give about 10 seconds, plus the time the checks take. Check runs without
  // any lock held, so it must lock what it shares with other threads.
  for (int I = 0; I < 400; ++I) {
    if (Check()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return Check();
}

TEST(ProbeServer, AnswersTheProbeAsTheSecurePortDoesAndNothingElse) {
  // Declared before the server, whose log callback refers to them: locals are destroyed in reverse
  // order, so both outlive it.
  std::mutex Lock;
  std::vector<std::string> Log;
  TProbeServer Server(0, Stored, [&](const std::string& T) {
    std::lock_guard G(Lock);
    Log.push_back(T);
  });
  Server.Start();
  // Port 0 asks the system for a free port; the real number is known only once the server has
  // bound it.
  ASSERT_TRUE(WaitFor([&] { return Server.Port() != 0; }));
  struct TCase {
    const char* Request;
    int Status;
    bool Version = false;
  };
  for (const TCase& C : {
           TCase{"GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n\r\n", 200,
                 true},
           TCase{"GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://c.example\r\n\r\n", 200},
           TCase{"GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://b.example\r\n\r\n", 0},
           TCase{"GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n", 0},
           TCase{"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 0},
           TCase{"GET /status HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n\r\n",
                 400},
           TCase{"POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n"
                 "Content-Length: 0\r\n\r\n",
                 400},
           // No WebSocket on this port: an upgrade request gets the probe's answer.
           TCase{"GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n"
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                 200, true},
       }) {
    SCOPED_TRACE(C.Request);
    const TAnswer A = Exchange(Server.Port(), C.Request);
    EXPECT_EQ(A.Status, C.Status);
    // Only a 200 carries the JSON checked below; parsing the empty body of a closed connection
    // would throw.
    if (C.Status != 200) continue;
    EXPECT_EQ(nlohmann::json::parse(A.Body),
              C.Version ? nlohmann::json({{"name", "Zelvio"}, {"version", VersionText()}})
                        : nlohmann::json({{"name", "Zelvio"}}));
    EXPECT_NE(A.Headers.find("Access-Control-Allow-Origin: https://"), std::string::npos)
        << A.Headers;
  }
  // Clients that send nothing do not keep the others out for long.
  std::vector<int> Silent;
  for (size_t I = 0; I < TProbeServer::MaxConnections + 4; ++I)
    Silent.push_back(ConnectTo(Server.Port()));
  for (int Fd : Silent) ::close(Fd);
  // One attempt may still be turned away while the server has yet to notice the closed sockets,
  // hence the retries.
  EXPECT_TRUE(WaitFor([&] {
    return Exchange(Server.Port(), "GET / HTTP/1.1\r\nHost: x\r\nOrigin: https://c.example\r\n\r\n")
               .Status == 200;
  }));
  // Stopped before Lock is taken: the log callback takes it too, and a server logging while it
  // stops would otherwise wait for this thread.
  Server.Stop();
  std::lock_guard G(Lock);
  ASSERT_FALSE(Log.empty());
  // The port must still be reported after Stop, since the expected text is built from it here.
  EXPECT_EQ(Log[0], "Plain-HTTP probe on http://127.0.0.1:" + std::to_string(Server.Port()) + "/");
}

TEST(ProbeServer, APortInUseIsWaitedForAndSaidOnce) {
  // Another program holds a port.
  const int Holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the system picks a free one, which getsockname then reports.
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(Holder, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(Holder, 4), 0);
  socklen_t Len = sizeof A;
  ::getsockname(Holder, reinterpret_cast<sockaddr*>(&A), &Len);
  const uint16_t Port = ntohs(A.sin_port);

  std::mutex Lock;
  std::vector<std::string> Log;
  TProbeServer Server(Port, Stored, [&](const std::string& T) {
    std::lock_guard G(Lock);
    Log.push_back(T);
  });
  Server.Start();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard G(Lock);
    return !Log.empty();
  }));
  EXPECT_EQ(Server.Port(), 0);
  {
    // The lock is confined to this block because the server logs again once it has bound, and its
    // callback must not be kept waiting.
    std::lock_guard G(Lock);
    EXPECT_EQ(
        Log[0].rfind("The plain-HTTP probe port " + std::to_string(Port) + " cannot be bound (", 0),
        0u)
        << Log[0];
  }
  ::close(Holder);
  // The server has to retry by itself within WaitFor's 10 seconds; nothing tells it that the port
  // was released.
  ASSERT_TRUE(WaitFor([&] { return Server.Port() == Port; }));
  // Stopping a server that waits or serves never hangs.
  Server.Stop();
  std::lock_guard G(Lock);
  // The failure and one later line: a message for each failed retry would raise the count.
  EXPECT_EQ(Log.size(), 2u);
}

}  // namespace
}  // namespace zelvio
