// The zelvio program itself, started as a user would: one instance per
// user, the options that end at once, the origin decision through the site
// lists and the ask dialog (answered with xdotool on a private Xvfb
// display), the tray's status and Quit.
//
// Every run gets its own HOME, data folder, trust root and port
// (ZELVIO_PORT); the vault is created at first start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "DesktopFixture.h"
#include "core/KorUtils.h"
#include "support/ChildProcess.h"
#include "support/Packages.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"
#include "support/Xvfb.h"

namespace zelvio {
namespace {

using namespace std::chrono_literals;
using test::RunToEnd;
using test::TChildProcess;
using test::TEnvChanges;
using test::TWsKind;
using test::TWsTestClient;

const std::string Program = std::string(ZELVIO_BINARY_DIR) + "/zelvio";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Home + "/.korvane/zelv");
    // The vault in the test's folder, not beside the program.
    test::WriteFile(
        Home + "/.korvane/zelv/zelv.config",
        "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + (Dir / "vault.db") + "\"/>\n");
    std::filesystem::create_directories(Lists);
  }

  // The environment of a run; Display empty means headless.
  TEnvChanges Env(const std::string& Display = "") const {
    return {{"HOME", Home},
            {"XDG_DATA_HOME", Dir / "data"},
            {"XDG_RUNTIME_DIR", Dir.Path()},
            {"ZELVIO_TRUST_ROOT", Dir / "root"},
            {"ZELVIO_PORT", std::to_string(Port)},
            {"ZELVIO_TRACE_MENU", Trace},
            {"DISPLAY", Display.empty() ? std::nullopt : std::optional<std::string>(Display)},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_AT_BRIDGE", "1"}};
  }

  // The service, listening (the test fails when it does not within 60 s).
  std::unique_ptr<TChildProcess> Start(const std::string& Display = "",
                                       std::vector<std::string> Args = {}) {
    Args.insert(Args.begin(), Program);
    auto Service = std::make_unique<TChildProcess>(Args, Env(Display), Dir / "service.log");
    if (!test::WaitForListening(Port, 60s, Service.get())) {
      ADD_FAILURE() << "the program did not listen: " << Service->Output();
      return nullptr;
    }
    return Service;
  }

  static const std::string& Display() {
    const std::string& D = test::SharedXvfb().Display();
    return D;
  }

  std::string ReadList(const std::string& Name) const {
    return std::filesystem::exists(Lists + Name) ? test::ReadFile(Lists + Name) : "<missing>";
  }

  test::TTempDir Dir;
  std::string Home = Dir / "home";
  std::string Lists = Dir / "data/.korvane/zelv/";
  std::string Trace = Dir / "menu.log";
  int Port = test::FreeLocalPort();
};

// Connects with Origin; "accepted" when the greeting arrives, "refused" when
// the close status 4403 with the reason "Forbidden" does, anything else as
// seen.
std::string Outcome(TWsTestClient& Client, int Port, const std::string& Origin) {
  const int Status = Client.Connect(static_cast<uint16_t>(Port), Origin);
  if (Status != 101) return "HTTP " + std::to_string(Status);
  const auto M = Client.Read(20s);
  if (M.Kind == TWsKind::wkText && M.Data.find("\"CONNECTED\"") != std::string::npos)
    return "accepted";
  if (M.Kind == TWsKind::wkClose && M.CloseCode == 4403 && M.Data == "Forbidden") return "refused";
  if (M.Kind == TWsKind::wkClose) return std::to_string(M.CloseCode);
  return "kind " + std::to_string(static_cast<int>(M.Kind)) + " " + M.Data;
}

std::string Outcome(int Port, const std::string& Origin) {
  TWsTestClient Client;
  return Outcome(Client, Port, Origin);
}

TEST_F(ProgramTest, OptionsThatEndAtOnceStartNothingEvenBesideARunningInstance) {
  for (bool Running : {false, true}) {
    SCOPED_TRACE(Running ? "instance running" : "alone");
    std::unique_ptr<TChildProcess> First;
    if (Running) {
      ASSERT_TRUE(First = Start());
    }
    for (const char* Option : {"--version", "-v"}) {
      const auto R = RunToEnd({Program, Option}, Env(), 10s);
      EXPECT_EQ(R.ExitCode, 0);
      EXPECT_EQ(R.Output, VersionText() + "\n");
    }
    const auto Help = RunToEnd({Program, "--help"}, Env(), 10s);
    EXPECT_EQ(Help.ExitCode, 0);
    EXPECT_NE(Help.Output.find("--reinstall-certificates"), std::string::npos) << Help.Output;
    if (!Running) {
      // Nothing was started: no port, no tray, no settings or vault written.
      TWsTestClient Client;
      EXPECT_FALSE(Client.ConnectTcp(static_cast<uint16_t>(Port)));
      EXPECT_FALSE(std::filesystem::exists(Trace));
      EXPECT_FALSE(std::filesystem::exists(Dir / "vault.db"));
    }
  }
}

TEST_F(ProgramTest, ASecondInstanceEndsWith200) {
  auto First = Start();
  ASSERT_TRUE(First);
  for (const char* Quiet : {"", "-q", "--quiet"}) {
    SCOPED_TRACE(Quiet);
    std::vector<std::string> Argv{Program};
    if (*Quiet) Argv.push_back(Quiet);
    const auto R = RunToEnd(Argv, Env(), 10s);
    EXPECT_EQ(R.ExitCode, 200) << R.Output;
  }
  EXPECT_TRUE(First->Running());
  // A service on another port is another service.
  const int OtherPort = test::FreeLocalPort();
  TEnvChanges Other = Env();
  Other["ZELVIO_PORT"] = std::to_string(OtherPort);
  TChildProcess Second({Program}, Other, Dir / "second.log");
  EXPECT_TRUE(test::WaitForListening(OtherPort, 60s, &Second)) << Second.Output();
}

TEST_F(ProgramTest, SiteListsDecideWithoutAskingAndUnknownSitesAreRefusedHeadless) {
  // An older installation: only white_list and black_list.
  test::WriteFile(Lists + "white_list", "legacy.example\r\n");
  test::WriteFile(Lists + "black_list", "bad.example\n");
  auto Service = Start();
  ASSERT_TRUE(Service);
  struct TCase {
    const char* Allow;  // allow_list written before the connection (null: leave it)
    const char* Origin;
    const char* Expected;
  };
  const TCase Cases[] = {
      {nullptr, "https://legacy.example", "accepted"},  // migrated from white_list
      {nullptr, "https://bad.example", "refused"},      // migrated from black_list
      {"EXAMPLE.COM\r\n", "https://example.com", "accepted"},
      {"example.com\r\n", "https://Example.COM", "accepted"},
      {"example.com\r\n", "https://example.com:443",
       "refused"},  // a default port written out is another key
      {"example.com:443\n", "https://example.com:443", "accepted"},
      {"shop.example:8443\rother.example\r", "https://SHOP.example:8443", "accepted"},
      {"shop.example:8443\r\n", "https://shop.example", "refused"},
      {"shop.example:8443\r\n", "https://unknown.example", "refused"},  // headless: nobody to ask
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Origin);
    if (Case.Allow != nullptr) test::WriteFile(Lists + "allow_list", Case.Allow);
    EXPECT_EQ(Outcome(Port, Case.Origin), Case.Expected);
    if (Case.Allow == nullptr) {
      EXPECT_EQ(ReadList("allow_list"), "legacy.example\r\n");
      EXPECT_EQ(ReadList("block_list"), "bad.example\n");
    }
  }
  // Headless refusals are never remembered.
  EXPECT_EQ(ReadList("block_list"), "bad.example\n");
}

TEST_F(ProgramTest, AListFileThatCannotBeReadDoesNotLoseTheDecision) {
  auto Service = Start();
  ASSERT_TRUE(Service);
  // allow_list is a folder: neither readable nor writable as a file.
  std::filesystem::create_directories(Lists + "allow_list");
  test::WriteFile(Lists + "block_list", "bad.example\r\n");
  EXPECT_EQ(Outcome(Port, "https://bad.example"), "refused");
  EXPECT_EQ(Outcome(Port, "https://fine.example"), "refused");
  EXPECT_TRUE(Service->Running());
}

// ---- On the desktop (Xvfb) ----

class DesktopProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (Display().empty()) GTEST_SKIP() << "no X display: Xvfb could not start";
    ProgramTest::SetUp();
  }

  // The visible window of the running program with the window role Role,
  // once it shows; "" when none did within the time.
  std::string WaitForRole(const std::string& Role, int TimeoutMs = 10000) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    do {
      for (const std::string& Id : test::WaitForWindows(Display(), "Zelvio", 0)) {
        const std::string Prop =
            test::RunOnDisplay(Display(), "xprop -id " + Id + " WM_WINDOW_ROLE 2>/dev/null");
        if (Prop.find("\"" + Role + "\"") != std::string::npos) return Id;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < Deadline);
    return "";
  }
  std::string WaitForAskDialog(int TimeoutMs = 10000) {
    return WaitForRole("zelvio-ask-site", TimeoutMs);
  }
  void Keys(const std::string& Window, const std::string& Keys) {
    test::RunOnDisplay(Display(),
                       "xdotool windowfocus --sync " + Window + " key --clearmodifiers " + Keys);
  }
  bool TraceHas(const std::string& Line, std::chrono::milliseconds Timeout) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    do {
      if (std::filesystem::exists(Trace) &&
          test::ReadFile(Trace).find(Line + "\n") != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < Deadline);
    return false;
  }
};

TEST_F(DesktopProgramTest, TrayStatusReadsRunningOnceListening) {
  // The real port when it is free here, so the caption is the one users see.
  {
    TWsTestClient Probe;
    if (!Probe.ConnectTcp(23443)) Port = 23443;
  }
  auto Service = Start(Display());
  ASSERT_TRUE(Service);
  EXPECT_TRUE(TraceHas("srvStatusMenu: WebSocket server running on " + std::to_string(Port), 5s))
      << test::ReadFile(Trace);
  EXPECT_TRUE(TraceHas("VersionMenu: Version: " + VersionText(), 0ms));
  EXPECT_TRUE(TraceHas("AutoRestartItem: checked", 0ms));
}

TEST_F(DesktopProgramTest, TheAskDialogDecidesTheConnection) {
  auto Service = Start(Display());
  ASSERT_TRUE(Service);
  struct TCase {
    const char* Origin;
    const char* Answer;  // xdotool keys, or "close" for the window's close button
    const char* Expected;
    const char* BlockList;
    const char* Screenshot;
  };
  const TCase Cases[] = {
      {"https://Shop.Example.com:8443", "Return", "accepted", "", "program-ask-dialog.png"},
      {"https://example.com", "Escape", "refused", "", nullptr},
      {"https://example.com", "close", "refused", "", nullptr},
      // Ticking "Don't ask again for this site" (Shift+Tab twice from Allow).
      {"https://remember.example", "shift+Tab shift+Tab space Escape", "refused",
       "remember.example\r\n", nullptr},
      {"null", "Return", "accepted", "remember.example\r\n", "program-ask-unknown.png"},
      // Refusing an origin without host adds nothing to the list.
      {"null", "Escape", "refused", "remember.example\r\n", nullptr},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Origin) + " " + Case.Answer);
    auto Result = std::async(std::launch::async, [&] { return Outcome(Port, Case.Origin); });
    const std::string Dialog = WaitForAskDialog();
    ASSERT_NE(Dialog, "");
    if (Case.Screenshot) {
      EXPECT_NE(test::SaveScreenshot(Display(), Dialog, Case.Screenshot), "");
    }
    if (std::string(Case.Answer) == "close")
      test::RequestClose(Display(), Dialog);
    else
      Keys(Dialog, Case.Answer);
    ASSERT_EQ(Result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Result.get(), Case.Expected);
    EXPECT_EQ(ReadList("block_list"), Case.BlockList);
  }
  // Remembered: refused at once, without a dialog.
  auto Again =
      std::async(std::launch::async, [&] { return Outcome(Port, "https://remember.example"); });
  ASSERT_EQ(Again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Again.get(), "refused");
  EXPECT_EQ(WaitForAskDialog(300), "");
}

TEST_F(DesktopProgramTest, SecondInstanceWithQuietShowsTheMessageBox) {
  auto First = Start(Display());
  ASSERT_TRUE(First);
  // Its first start says in a box that it made and installed the CA and
  // that open browsers must be restarted; answered, it goes.
  const std::string FirstStart = WaitForRole("zelvio-message");
  ASSERT_NE(FirstStart, "");
  Keys(FirstStart, "Return");
  const auto Gone = std::chrono::steady_clock::now() + 5s;
  while (WaitForRole("zelvio-message", 0) != "" && std::chrono::steady_clock::now() < Gone)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(WaitForRole("zelvio-message", 0), "");
  // Without quiet: nothing shown.
  const auto Silent = RunToEnd({Program}, Env(Display()), 10s);
  EXPECT_EQ(Silent.ExitCode, 200);

  TChildProcess Second({Program, "-q"}, Env(Display()), Dir / "second.log");
  const std::string Box = WaitForRole("zelvio-message");
  ASSERT_NE(Box, "");
  EXPECT_EQ(test::RunOnDisplay(Display(), "xdotool getwindowname " + Box), "Zelvio");
  test::SaveScreenshot(Display(), Box, "already-running.png");
  EXPECT_FALSE(Second.Wait(300ms).has_value());  // waits for the person
  Keys(Box, "Return");
  EXPECT_EQ(Second.Wait(5s), 200);
  EXPECT_TRUE(First->Running());
}

// Quit (SIGUSR1 is the menu's Quit) ends with 200 within two seconds,
// whatever is going on.
TEST_F(DesktopProgramTest, QuitEndsWith200WhilePagesAreBusy) {
  enum TBusy { bsConnected, bsUploading, bsAsking };
  for (TBusy Busy : {bsConnected, bsUploading, bsAsking}) {
    SCOPED_TRACE(Busy);
    std::filesystem::remove(Trace);
    // A fresh port: the last one may still have connections in TIME_WAIT.
    Port = test::FreeLocalPort();
    test::WriteFile(Lists + "allow_list", "page.example\r\n");
    auto Service = Start(Display());
    ASSERT_TRUE(Service);
    TWsTestClient Page;
    std::future<std::string> Asking;
    if (Busy == bsAsking) {
      Asking = std::async(std::launch::async, [&] { return Outcome(Port, "https://ask.example"); });
      ASSERT_NE(WaitForAskDialog(), "");
    } else {
      ASSERT_EQ(Outcome(Page, Port, "https://page.example"), "accepted");
      if (Busy == bsUploading) {
        // The first fragment of a large binary message: the rest never comes.
        Page.SendFrame(2, false, std::string(64 * 1024, 'x'));
        EXPECT_TRUE(TraceHas("srvStatusMenu: Downloading data...", 5s));
      }
    }
    const auto Before = std::chrono::steady_clock::now();
    kill(Service->ProcessId(), SIGUSR1);
    const auto Code = Service->Wait(2s);
    ASSERT_TRUE(Code.has_value()) << "still running after 2 s";
    EXPECT_EQ(*Code, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - Before, 2s);
    EXPECT_TRUE(TraceHas("ExitItem: Closing active connections...", 0ms));
    if (Busy == bsAsking) {
      ASSERT_EQ(Asking.wait_for(5s), std::future_status::ready);
      const std::string Seen = Asking.get();
      EXPECT_TRUE(Seen == "refused" || Seen.rfind("kind", 0) == 0) << Seen;
    } else {
      const auto End = Page.Read(5s);
      EXPECT_TRUE(End.Kind == TWsKind::wkClose || End.Kind == TWsKind::wkEnded);
    }
  }
}

}  // namespace
}  // namespace zelvio

namespace zelvio {
namespace {

TEST_F(ProgramTest, StartUpSaysWhatItDidAndStatusAndSitesWorkFromTheCommandLine) {
  const auto NotRunning = RunToEnd({Program, "--status"}, Env(), 10s);
  EXPECT_EQ(NotRunning.ExitCode, 3);
  EXPECT_EQ(NotRunning.Output, "Zelvio is not running\n");

  auto Service = Start();
  ASSERT_TRUE(Service);
  // One line each, on standard error, headless. The port may answer a
  // moment before the lines are written.
  const std::vector<std::string> Lines = {
      "Zelvio " + VersionText() + "\n",
      "listening on 127.0.0.1 and ::1, port " + std::to_string(Port) + "\n",
      std::string("headless: no display; unknown sites are refused\n"),
      "certificate vault: " + (Dir / "vault.db") + "\n"};
  const auto AllWritten = [&] {
    const std::string Out = Service->Output();
    return std::all_of(Lines.begin(), Lines.end(),
                       [&](const std::string& L) { return Out.find(L) != std::string::npos; });
  };
  for (auto Until = std::chrono::steady_clock::now() + 10s;
       !AllWritten() && std::chrono::steady_clock::now() < Until;)
    std::this_thread::sleep_for(20ms);
  for (const std::string& Line : Lines)
    EXPECT_NE(Service->Output().find(Line), std::string::npos) << Line << Service->Output();

  const auto Status = RunToEnd({Program, "--status"}, Env(), 10s);
  EXPECT_EQ(Status.ExitCode, 0);
  EXPECT_EQ(Status.Output, "Zelvio " + VersionText() + " running; port " + std::to_string(Port) +
                               "; pages connected 0; print jobs in progress 0\n");

  // Sites changed while the service runs: the next page sees the change.
  EXPECT_EQ(Outcome(Port, "https://shop.example"), "refused");
  const auto Allow = RunToEnd({Program, "--allow", "Shop.Example"}, Env(), 10s);
  EXPECT_EQ(Allow.ExitCode, 0);
  EXPECT_EQ(Allow.Output, "allowed: shop.example\n");
  EXPECT_EQ(Outcome(Port, "https://shop.example"), "accepted");
  const auto Block = RunToEnd({Program, "--block=https://shop.example"}, Env(), 10s);
  EXPECT_EQ(Block.Output, "blocked: shop.example\n");
  EXPECT_EQ(Outcome(Port, "https://shop.example"), "refused");
  EXPECT_EQ(ReadList("allow_list"), "");
  EXPECT_EQ(ReadList("block_list"), "shop.example\r\n");
  const auto List =
      RunToEnd({Program, "--allow", "https://other.example:8443", "--list-sites"}, Env(), 10s);
  EXPECT_EQ(List.Output,
            "allowed: other.example:8443\nallowed other.example:8443\nblocked shop.example\n");
  const auto Forget = RunToEnd({Program, "--forget", "shop.example"}, Env(), 10s);
  EXPECT_EQ(Forget.Output, "forgotten: shop.example\n");
  EXPECT_EQ(ReadList("block_list"), "");
  EXPECT_EQ(RunToEnd({Program, "--list-sites"}, Env(), 10s).Output,
            "allowed other.example:8443\nno site is blocked\n");
  const auto Bad = RunToEnd({Program, "--allow", "https://"}, Env(), 10s);
  EXPECT_EQ(Bad.ExitCode, 2);
}

}  // namespace
}  // namespace zelvio

namespace zelvio {
namespace {

// The administrator's policy holds over what the user chose: a site the user
// allowed is blocked, a site the user never saw is served, serial sessions
// are refused with a clear error, and the network is not listened on even
// though the user's settings ask for it.
TEST_F(ProgramTest, AnAdministratorsPolicyHoldsOverTheUsersListsAndSettings) {
  test::WriteFile(Home + "/.korvane/zelv/zelv.config",
                  "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + (Dir / "vault.db") +
                      "\" ListenOnNetwork=\"true\"/>\n");
  test::WriteFile(Lists + "allow_list", "blocked.example\r\nmine.example\r\n");
  test::WriteFile(Dir / "policy.json", R"({
    "AllowedSites": ["company.example"],
    "BlockedSites": ["blocked.example"],
    "DisabledFeatures": ["serial_sessions", "network_printer"],
    "ListenOnNetworkAllowed": false
  })");
  TEnvChanges WithPolicy = Env();
  WithPolicy["ZELVIO_POLICY"] = Dir / "policy.json";
  TChildProcess Service({Program}, WithPolicy, Dir / "service.log");
  ASSERT_TRUE(test::WaitForListening(Port, 60s, &Service)) << Service.Output();

  EXPECT_EQ(Outcome(Port, "https://blocked.example"), "refused");
  EXPECT_EQ(Outcome(Port, "https://company.example"), "accepted");
  EXPECT_EQ(Outcome(Port, "https://mine.example"), "accepted");

  TWsTestClient Page;
  ASSERT_EQ(Outcome(Page, Port, "https://company.example"), "accepted");
  Page.SendText(R"({"id":"s1","type":"serial","data":"{\"port\":\"ttyUSB0\"}"})");
  const auto Reply = Page.Read(10s);
  ASSERT_EQ(Reply.Kind, TWsKind::wkText);
  const auto Json = nlohmann::json::parse(Reply.Data);
  EXPECT_EQ(Json.value("id", ""), "s1");
  EXPECT_EQ(Json.value("type", ""), "error");
  EXPECT_EQ(Json.value("data", ""),
            "\"serial_sessions\" is turned off by the administrator's policy")
      << Reply.Data;

  // A print job to a target the policy turned off ends with that reason.
  const nlohmann::json Target = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", 9}};
  Page.SendBinary(test::JobFrame(test::Package("raw bytes", Target.dump()), "netjob01"));
  std::string Seen, Error;
  for (auto Until = std::chrono::steady_clock::now() + 20s;
       Error.empty() && std::chrono::steady_clock::now() < Until;) {
    const auto M = Page.Read(5s);
    if (M.Kind != TWsKind::wkText) break;
    Seen += M.Data + "\n";
    const auto J = nlohmann::json::parse(M.Data, nullptr, false);
    if (J.is_object() && J.value("id", "") == "netjob01" && J.value("type", "") == "error")
      Error = J.value("data", "");
  }
  EXPECT_EQ(Error, "Job cancelled: \"network_printer\" is turned off by the administrator's policy")
      << Seen;

  for (auto Until = std::chrono::steady_clock::now() + 10s;
       Service.Output().find("administrator's policy") == std::string::npos &&
       std::chrono::steady_clock::now() < Until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(Service.Output().find("listening on 127.0.0.1 and ::1,"), std::string::npos)
      << Service.Output();
  EXPECT_NE(Service.Output().find("administrator's policy: " + (Dir / "policy.json") + " in force"),
            std::string::npos)
      << Service.Output();
  TEnvChanges StatusEnv = WithPolicy;
  const auto Status = RunToEnd({Program, "--status"}, StatusEnv, 10s);
  EXPECT_NE(Status.Output.find("; administrator's policy in force"), std::string::npos)
      << Status.Output;
}

// The data folder and the settings folder are the user's alone, and files a
// former version left readable to others are tightened at start.
TEST_F(ProgramTest, TheUsersFoldersAndFilesArePrivate) {
  test::WriteFile(Lists + "allow_list", "shop.example\r\n");
  ::chmod(Lists.c_str(), 0755);
  ::chmod((Lists + "allow_list").c_str(), 0644);
  auto Service = Start();
  ASSERT_TRUE(Service);
  const auto Mode = [](const std::string& Path) {
    struct stat St {};
    ::stat(Path.c_str(), &St);
    return St.st_mode & 07777;
  };
  EXPECT_EQ(Mode(Lists), 0700u);
  EXPECT_EQ(Mode(Home + "/.korvane/zelv/"), 0700u);
  EXPECT_EQ(Outcome(Port, "https://shop.example"), "accepted");
  for (const char* Name : {"allow_list", "block_list"})
    EXPECT_EQ(Mode(Lists + Name), 0600u) << Name;
  EXPECT_EQ(Mode(Home + "/.korvane/zelv/zelv.config"), 0600u);
}

}  // namespace
}  // namespace zelvio
