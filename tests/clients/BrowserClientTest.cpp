// The JavaScript client (clients/js) in headless Chromium against the
// program: each scenario of browser_client.js starts the program on the
// private CUPS server, SANE's test scanner and a pseudo-terminal that echoes,
// and drives it from a page of an allowed site through the library.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/ChildProcess.h"
#include "support/CupsRig.h"
#include "support/Pty.h"
#include "support/SaneConfig.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

using namespace std::chrono_literals;
using test::RunToEnd;
using test::TEnvChanges;

const std::string Program = std::string(ZELVIO_BINARY_DIR) + "/zelvio";
const std::string Script = std::string(ZELVIO_SOURCE_DIR) + "/tests/clients/browser_client.js";

// What every scenario shares: a user whose browser trusts the program's
// certificate, the allowed site, the scanner and the serial device.
class BrowserClientTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(std::string(ZELVIO_SOURCE_DIR) +
                                 "/tests/node_modules/playwright-core") ||
        !test::TCupsRig::Available())
      return;
    Shared = new TShared;
    Shared->Start();
  }
  static void TearDownTestSuite() {
    delete Shared;
    Shared = nullptr;
  }

  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/chromium"))
      GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup.sh)";
    if (!std::filesystem::exists(std::string(ZELVIO_SOURCE_DIR) +
                                 "/tests/node_modules/playwright-core"))
      GTEST_SKIP() << "playwright-core is not installed (scripts/test-deps.sh)";
    ZELVIO_REQUIRE_CUPS_RIG();
    ASSERT_TRUE(Shared && Shared->Ready) << (Shared ? Shared->Why : "");
  }

  struct TShared {
    test::TTempDir Dir;
    std::string Home = Dir / "home";
    int Port = test::FreeLocalPort();
    int HttpPort = test::FreeLocalPort();
    int ProbePort = test::FreeLocalPort();
    test::TSaneConfig Sane;
    test::TPty Pty;
    std::atomic<bool> Stop{false};
    std::thread Echo;
    bool Ready = false;
    std::string Why;

    TEnvChanges Env() const {
      const auto& Cups = test::TCupsRig::Get();
      return {{"HOME", Home},
              {"XDG_DATA_HOME", std::nullopt},
              {"ZELVIO_TRUST_ROOT", Dir / "root"},
              {"ZELVIO_PORT", std::to_string(Port)},
              {"ZELVIO_PROBE_PORT", std::to_string(ProbePort)},
              {"DISPLAY", std::nullopt},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"NO_AT_BRIDGE", "1"},
              {"PRINTER", std::nullopt},
              {"LPDEST", std::nullopt},
              {"CUPS_SERVER", Cups.Value("CUPS_SERVER")},
              {"CUPS_SERVERROOT", Cups.Value("CUPS_SERVERROOT")},
              {"SANE_CONFIG_DIR", test::TSaneConfig::Folder()},
              {"NODE_PATH", std::string(ZELVIO_SOURCE_DIR) + "/tests/node_modules"},
              {"ZELVIO_PROGRAM", Program},
              {"ZELVIO_HTTP_PORT", std::to_string(HttpPort)},
              {"ZELVIO_PTY", Pty.SlavePath()},
              {"ZELVIO_RIG_RAW", Cups.Raw()},
              {"ZELVIO_RIG_OFFICE", Cups.Office()},
              {"ZELVIO_RIG_OFFICE_SPOOL", Cups.OfficeSpool()},
              {"ZELVIO_RIG_RAW_OUT", Cups.RawOut()}};
    }

    void Start() {
      // The vault in the test's folder; "-c" trusts its CA in the user's
      // NSS database (Chromium's), the machine's stores redirected.
      std::filesystem::create_directories(Home + "/.korvane/zelv");
      test::WriteFile(Home + "/.korvane/zelv/zelv.config",
                      "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + (Dir / "vault.db") +
                          "\" ExtraDevicePaths=\"" + Pty.SlavePath() + "\"/>\n");
      const std::string Data = Home + "/.local/share/.korvane/zelv";
      std::filesystem::create_directories(Data);
      test::WriteFile(Data + "/allow_list", "localhost:" + std::to_string(HttpPort) + "\r\n");
      const auto Trust = RunToEnd({Program, "-c"}, Env());
      if (Trust.ExitCode != 0) {
        Why = "zelvio -c failed: " + Trust.Output;
        return;
      }
      // The serial device answers every byte with itself.
      Echo = std::thread([this] {
        char Buf[256];
        while (!Stop) {
          pollfd P{Pty.Master(), POLLIN, 0};
          if (poll(&P, 1, 100) <= 0) continue;
          const ssize_t N = read(Pty.Master(), Buf, sizeof Buf);
          if (N > 0) Pty.WriteMaster(std::string(Buf, static_cast<size_t>(N)));
        }
      });
      Ready = true;
    }
    ~TShared() {
      Stop = true;
      if (Echo.joinable()) Echo.join();
    }
  };
  static TShared* Shared;
};

BrowserClientTest::TShared* BrowserClientTest::Shared = nullptr;

TEST_P(BrowserClientTest, Scenario) {
  const auto R = RunToEnd({"node", Script, GetParam()}, Shared->Env(), 180s);
  if (R.ExitCode == 77) GTEST_SKIP() << R.Output;
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  // The figures the scenarios measure go to the test's log.
  if (R.Output.find("measured:") != std::string::npos) std::cout << R.Output;
}

INSTANTIATE_TEST_SUITE_P(Page, BrowserClientTest,
                         ::testing::Values("printing", "errors", "subscription", "serial", "scan",
                                           "restart", "refused", "demo", "outcomes", "cancel",
                                           "firstconnect", "follow", "untrusted"),
                         [](const auto& Info) { return std::string(Info.param); });

}  // namespace
}  // namespace zelvio
