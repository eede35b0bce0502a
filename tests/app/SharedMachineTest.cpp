// Two users on one machine, each with a service of their own: without the
// port router the first holds the port and refuses the other's pages, and
// the second says who holds the port; with the router (started as its
// socket unit would start it, as a user of its own) each user's page
// reaches that user's service, also across a restart of the router.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

using namespace std::chrono_literals;
using test::RunToEnd;
using test::TChildProcess;
using test::TEnvChanges;

const std::string Program = std::string(ZELVIO_BINARY_DIR) + "/zelvio";
const std::string Router = std::string(ZELVIO_BINARY_DIR) + "/zelvio-router";
constexpr uid_t Other = 65534;
constexpr uid_t RouterUser = 61234;

std::vector<std::string> As(uid_t Uid, std::vector<std::string> Argv) {
  if (Uid == ::geteuid()) return Argv;
  const std::string Id = std::to_string(Uid);
  Argv.insert(Argv.begin(), {"setpriv", "--reuid=" + Id, "--regid=" + Id, "--clear-groups", "--"});
  return Argv;
}

class SharedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run services as two users";
    ::chmod(Dir.Path().c_str(), 0755);
    for (uid_t Uid : {static_cast<uid_t>(0), Other}) {
      const std::string Home = HomeOf(Uid);
      std::filesystem::create_directories(Home + "/.korvane/zelv");
      std::filesystem::create_directories(Home + "/data/.korvane/zelv");
      std::filesystem::create_directories(Home + "/run");
      test::WriteFile(
          Home + "/.korvane/zelv/zelv.config",
          "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + Home + "/vault.db\"/>\n");
      // Each user allows a site of their own.
      test::WriteFile(Home + "/data/.korvane/zelv/allow_list",
                      (Uid == 0 ? "root.example" : "other.example") + std::string("\r\n"));
      for (const auto& E : std::filesystem::recursive_directory_iterator(Home))
        ::lchown(E.path().c_str(), Uid, Uid);
      ::chown(Home.c_str(), Uid, Uid);
      ::chmod((Home + "/run").c_str(), 0700);
    }
    std::filesystem::create_directories(RouterDir);
    ::chmod(RouterDir.c_str(), 0777);
  }

  std::string HomeOf(uid_t Uid) const { return Dir / ("user" + std::to_string(Uid)); }

  TEnvChanges EnvOf(uid_t Uid, bool WithRouter) const {
    const std::string Home = HomeOf(Uid);
    return {
        {"HOME", Home},
        {"XDG_DATA_HOME", Home + "/data"},
        {"XDG_RUNTIME_DIR", Home + "/run"},
        {"TMPDIR", Home + "/run"},
        {"ZELVIO_TRUST_ROOT", Home + "/root"},
        {"ZELVIO_PORT", std::to_string(Port)},
        {"ZELVIO_ROUTER_SOCKET", WithRouter ? std::optional<std::string>(Socket)
                                            : std::optional<std::string>(Dir / "no-router.sock")},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"NO_AT_BRIDGE", "1"}};
  }

  std::unique_ptr<TChildProcess> Service(uid_t Uid, bool WithRouter) {
    return std::make_unique<TChildProcess>(
        As(Uid, {Program}), EnvOf(Uid, WithRouter),
        HomeOf(Uid) + "/../service" + std::to_string(Uid) + (WithRouter ? "r" : "") + ".log");
  }

  std::unique_ptr<TChildProcess> StartRouter() {
    return std::make_unique<TChildProcess>(
        As(RouterUser,
           {Router, "--listen", "127.0.0.1", std::to_string(Port), "--registration", Socket}),
        TEnvChanges{}, Dir / "router.log");
  }

  // What a page of Origin, run as Uid, sees: "accepted" (the greeting),
  // "refused" (4403), or "closed" when the connection ends without either.
  std::string Page(uid_t Uid, const std::string& Origin) {
    const std::string Script =
        "(printf 'GET / HTTP/1.1\\r\\nHost: localhost\\r\\nUpgrade: websocket\\r\\n"
        "Connection: Upgrade\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n"
        "Sec-WebSocket-Version: 13\\r\\nOrigin: " +
        Origin +
        "\\r\\n\\r\\n'; sleep 2) | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
        std::to_string(Port) + " 2>/dev/null";
    const auto R = RunToEnd(As(Uid, {"bash", "-c", Script}), {}, 20s);
    if (R.Output.find("\"CONNECTED\"") != std::string::npos) return "accepted";
    if (R.Output.find("Forbidden") != std::string::npos) return "refused";
    return "closed";
  }

  // Waits until Predicate holds (at most 30 s).
  template <class F>
  static bool Eventually(F&& Predicate) {
    for (auto Until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < Until; std::this_thread::sleep_for(100ms))
      if (Predicate()) return true;
    return Predicate();
  }

  test::TTempDir Dir;
  std::string RouterDir = Dir / "router";
  std::string Socket = RouterDir + "/router.sock";
  int Port = test::FreeLocalPort();
};

TEST_F(SharedMachineTest, WithoutTheRouterTheSecondUserIsRefusedAndToldWhoHoldsThePort) {
  auto First = Service(0, false);
  ASSERT_TRUE(test::WaitForListening(Port, 60s, First.get())) << First->Output();
  auto Second = Service(Other, false);
  EXPECT_EQ(Page(0, "https://root.example"), "accepted");
  // The other user's page never reaches the first user's lists.
  EXPECT_EQ(Page(Other, "https://root.example"), "closed");
  EXPECT_TRUE(Eventually([&] {
    return First->Output().find("A connection of another user (uid 65534)") != std::string::npos;
  })) << First->Output();
  EXPECT_TRUE(Eventually([&] {
    return Second->Output().find("is held by a program of another user (uid 0)") !=
           std::string::npos;
  })) << Second->Output();
  const auto Status = RunToEnd(As(Other, {Program, "--status"}), EnvOf(Other, false), 10s);
  EXPECT_NE(Status.Output.find("the port is held by another user (uid 0)"), std::string::npos)
      << Status.Output;
}

TEST_F(SharedMachineTest, WithTheRouterEachUsersPageReachesThatUsersServiceAcrossARouterRestart) {
  auto Routing = StartRouter();
  ASSERT_TRUE(test::WaitForListening(Port, 30s, Routing.get())) << Routing->Output();
  auto Mine = Service(0, true);
  auto Theirs = Service(Other, true);
  ASSERT_TRUE(Eventually([&] {
    return Routing->Output().find("uid 0 registered") != std::string::npos &&
           Routing->Output().find("uid 65534 registered") != std::string::npos;
  })) << Routing->Output()
      << Mine->Output() << Theirs->Output();
  // Each page is judged by its own user's lists.
  EXPECT_EQ(Page(0, "https://root.example"), "accepted");
  EXPECT_EQ(Page(0, "https://other.example"), "refused");
  EXPECT_EQ(Page(Other, "https://other.example"), "accepted");
  EXPECT_EQ(Page(Other, "https://root.example"), "refused");

  // The router goes and comes back: the services register again.
  Routing->Stop();
  Routing = StartRouter();
  ASSERT_TRUE(test::WaitForListening(Port, 30s, Routing.get())) << Routing->Output();
  EXPECT_TRUE(Eventually([&] {
    return Routing->Output().find("uid 0 registered") != std::string::npos &&
           Routing->Output().find("uid 65534 registered") != std::string::npos;
  })) << Routing->Output();
  EXPECT_EQ(Page(Other, "https://other.example"), "accepted");
  EXPECT_EQ(Page(0, "https://root.example"), "accepted");
  EXPECT_TRUE(Mine->Running());
  EXPECT_TRUE(Theirs->Running());
}

}  // namespace
}  // namespace zelvio
