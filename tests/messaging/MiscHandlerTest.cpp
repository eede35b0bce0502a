// The small requests: about, fonts, serial ports, scanners; the scanner
// discovery off the main thread.
#include <gtest/gtest.h>

#include <regex>

#include "MessagingFixture.h"
#include "core/KorUtils.h"
#include "devices/ScannersWatcher.h"
#include "messaging/MiscHandler.h"
#include "support/MainLoopThread.h"
#include "support/SaneConfig.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;

namespace {

const std::string LastM1 = R"({"id":"m1","type":"message","last":true})";

// The reply's data, after checking that the reply and then the last message
// came for the identifier.
nlohmann::ordered_json Answer(TDispatcherRig& Rig, const std::string& Type) {
  Rig.Connection.Clear();
  Rig.Text(R"({"id":"m1","type":")" + Type + R"("})");
  EXPECT_TRUE(Rig.Connection.WaitForFrames(2));
  const auto Texts = Rig.Connection.Texts();
  EXPECT_EQ(Texts.size(), 2u);
  if (Texts.size() != 2) return nullptr;
  EXPECT_EQ(Texts[1], LastM1);
  const auto Reply = nlohmann::ordered_json::parse(Texts[0]);
  EXPECT_EQ(Reply["id"], "m1");
  EXPECT_EQ(Reply["type"], "message");
  EXPECT_EQ(Rig.Manager->HandlerCount(), 0u);
  return Reply["data"];
}

}  // namespace

TEST(MiscHandler, AboutGivesTheVersionText) {
  TDispatcherRig Rig;
  const auto Data = Answer(Rig, "about");
  EXPECT_EQ(Data, (nlohmann::ordered_json{{"result", VersionText()}}));
  EXPECT_TRUE(
      std::regex_match(Data["result"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

TEST(MiscHandler, FontsListIsSortedWithoutRegardToCaseAndReused) {
  TDispatcherRig Rig;
  const auto Data = Answer(Rig, "fonts_list");
  const auto Fonts = Data["result"].get<std::vector<std::string>>();
  ASSERT_FALSE(Fonts.empty());
  for (size_t I = 1; I < Fonts.size(); ++I)
    EXPECT_LE(AsciiLower(Fonts[I - 1]), AsciiLower(Fonts[I]));
  EXPECT_EQ(std::set<std::string>(Fonts.begin(), Fonts.end()).size(), Fonts.size());
  EXPECT_EQ(&FontFamilies(), &FontFamilies());
  EXPECT_EQ(Answer(Rig, "fonts_list"), Data);
}

TEST(MiscHandler, SerialPortsListGivesWhatThePortListSays) {
  const std::vector<std::vector<std::string>> Cases = {{"/dev/ttyS0", "/dev/ttyUSB1"}, {}};
  for (const auto& Ports : Cases) {
    THandlerServices Services;
    Services.SerialPorts = [Ports] { return Ports; };
    TDispatcherRig Rig(Services);
    EXPECT_EQ(Answer(Rig, "serial_ports_list"), (nlohmann::ordered_json{{"result", Ports}}))
        << Ports.size();
  }
  // No port list at all: an empty array.
  TDispatcherRig Rig;
  EXPECT_EQ(Answer(Rig, "serial_ports_list"),
            (nlohmann::ordered_json{{"result", nlohmann::ordered_json::array()}}));
}

TEST(MiscHandler, ScannerListGivesTheNamesSaneLists) {
  TSaneConfig Config("test\n", "number_of_devices 2\n");
  TScannersWatcher Scanners;
  THandlerServices Services;
  Services.ScannersWatcher = &Scanners;
  TDispatcherRig Rig(Services);
  EXPECT_EQ(Answer(Rig, "scanner_list"),
            (nlohmann::ordered_json{{"result", {"test:0", "test:1"}}}));
  // No scanner source: an empty list.
  TDispatcherRig Bare;
  EXPECT_EQ(Answer(Bare, "scanner_list"),
            (nlohmann::ordered_json{{"result", nlohmann::ordered_json::array()}}));
}

namespace {

// Stands in for SANE with network backends configured, whose device list
// takes seconds: the discovery waits until the test lets it go.
struct TSlowDiscovery {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Released = false;
  int Running = 0;

  std::vector<std::string> operator()() {
    std::unique_lock Guard(Lock);
    ++Running;
    Changed.notify_all();
    Changed.wait_for(Guard, 20s, [this] { return Released; });
    return {"net:scanner1"};
  }
  bool WaitRunning() {
    std::unique_lock Guard(Lock);
    return Changed.wait_for(Guard, 10s, [this] { return Running > 0; });
  }
  void Release() {
    std::lock_guard Guard(Lock);
    Released = true;
    Changed.notify_all();
  }
};

// A connection of the program: its messages handled on the main thread.
struct TPage {
  TMainLoopThread& Loop;
  TDispatcherRig Rig;
  TPage(TMainLoopThread& L, const THandlerServices& Services) : Loop(L), Rig(Services) {}
  void Text(const std::string& Message) {
    Loop.Main().Invoke([&] { Rig.Text(Message); });
  }
  void End() {
    Loop.Main().Invoke([&] {
      Rig.Manager.reset();
      Rig.Connection.End();
    });
  }
  bool Has(const std::string& Text) {
    const auto Texts = Rig.Connection.Texts();
    return std::find(Texts.begin(), Texts.end(), Text) != Texts.end();
  }
};

std::string Pong(const std::string& Id) {
  return R"({"id":")" + Id + R"(","type":"message","data":{"pong":null}})";
}
std::string Scanners(const std::string& Id) {
  return R"({"id":")" + Id + R"(","type":"message","data":{"result":["net:scanner1"]}})";
}

}  // namespace

TEST(MiscHandler, ScannerDiscoveryRunsOffTheMainThreadOnceForEveryoneWaiting) {
  TSlowDiscovery Slow;
  TMainLoopThread Loop;
  TScannersWatcher Source([&Slow] { return Slow(); });
  THandlerServices Services = ServicesWith(&Loop.Main());
  Services.ScannersWatcher = &Source;
  TPage A(Loop, Services), B(Loop, Services), Gone(Loop, Services);

  A.Text(R"({"id":"s1","type":"scanner_list"})");
  ASSERT_TRUE(Slow.WaitRunning());
  // While the discovery runs, pings on the same and on another connection
  // are answered at once (the hand-over returns only after handling them).
  const auto Begin = std::chrono::steady_clock::now();
  A.Text(R"({"id":"p1","type":"ping"})");
  B.Text(R"({"id":"p2","type":"ping"})");
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 1s);
  EXPECT_TRUE(A.Has(Pong("p1")));
  EXPECT_TRUE(B.Has(Pong("p2")));
  EXPECT_FALSE(A.Has(Scanners("s1")));
  // More requests join the running discovery; one page leaves meanwhile.
  B.Text(R"({"id":"s2","type":"scanner_list"})");
  Gone.Text(R"({"id":"s3","type":"scanner_list"})");
  Gone.End();

  Slow.Release();
  EXPECT_TRUE(WaitUntil([&] { return A.Has(Scanners("s1")) && B.Has(Scanners("s2")); }));
  EXPECT_TRUE(WaitUntil([&] {
    return A.Has(R"({"id":"s1","type":"message","last":true})") &&
           B.Has(R"({"id":"s2","type":"message","last":true})");
  }));
  EXPECT_EQ(Source.DiscoveryCount(), 1u);
  // Released on the main thread after answering.
  EXPECT_TRUE(WaitUntil([&] { return A.Rig.Manager->HandlerCount() == 0; }));
  A.End();
  B.End();
}
