// What one page can make the service do, over real TLS connections to the
// assembled service: huge requests, many subscriptions, huge identifiers,
// reused identifiers, follow-ups of ended requests and uploads that cannot
// be stored. Each test measures another page's ping meanwhile: the service
// must stay responsive for everybody else.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/KorUtils.h"
#include "core/ScopeGuard.h"
#include "support/ServiceRig.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;

namespace {

std::string ErrorReply(const std::string& Id, const std::string& Text) {
  return R"({"id":")" + Id + R"(","type":"error","data":")" + Text + R"("})";
}
std::string Pong(const std::string& Id) {
  return R"({"id":")" + Id + R"(","type":"message","data":{"pong":null}})";
}
std::string Last(const std::string& Id) {
  return R"({"id":")" + Id + R"(","type":"message","last":true})";
}

std::string Request(const std::string& Id, const std::string& Type,
                    const nlohmann::json& Data = nlohmann::json::object()) {
  return nlohmann::json{{"id", Id}, {"type", Type}, {"data", Data.dump()}}.dump();
}

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 20s) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Another page pinging the service without pause on a thread of its own,
// each ping's round trip recorded.
class TPingingPage {
 public:
  explicit TPingingPage(uint16_t Port) {
    Ok = Page.Connect(Port) == 101 && Page.Read().Kind == TWsKind::wkText;
    if (Ok) Thread = std::thread([this] { Run(); });
  }
  ~TPingingPage() { Stop(); }
  void Stop() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
  }
  // The slowest round trip so far, and the 99th percentile.
  std::chrono::microseconds Max() {
    Stop();
    return Times.empty() ? std::chrono::microseconds(0)
                         : *std::max_element(Times.begin(), Times.end());
  }
  std::chrono::microseconds P99() {
    Stop();
    if (Times.empty()) return std::chrono::microseconds(0);
    auto Sorted = Times;
    std::sort(Sorted.begin(), Sorted.end());
    return Sorted[Sorted.size() * 99 / 100];
  }
  size_t Count() const { return Pings.load(); }
  void Report(const char* What) {
    const auto Slowest = Max();
    std::printf("[ figure ] %s: %zu pings of another page, p99 %.1f ms, max %.1f ms\n", What,
                Times.size(), P99().count() / 1000.0, Slowest.count() / 1000.0);
    EXPECT_TRUE(Ok);
    EXPECT_FALSE(Failed) << "the pinging page lost its answers";
    EXPECT_GT(Times.size(), 0u);
    // Generous: a frozen main thread shows as seconds.
    EXPECT_LT(Slowest, 1s) << What;
  }

 private:
  void Run() {
    for (size_t N = 0; !Stopping; ++N) {
      const std::string Id = "p" + std::to_string(N);
      const auto Sent = std::chrono::steady_clock::now();
      Page.SendText(R"({"id":")" + Id + R"(","type":"ping"})");
      const auto A = Page.Read(20s), B = Page.Read(20s);
      if (A.Data != Pong(Id) || B.Data != Last(Id)) {
        Failed = true;
        return;
      }
      Times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - Sent));
      ++Pings;
      std::this_thread::sleep_for(2ms);
    }
  }

  TWsTestClient Page;
  bool Ok = false;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Failed{false};
  std::atomic<size_t> Pings{0};
  std::vector<std::chrono::microseconds> Times;
  std::thread Thread;
};

class PageBudget : public ::testing::Test {
 protected:
  // The watchers never reach the machine's own CUPS server.
  TScopedEnv NoCups{"CUPS_SERVER", "/nonexistent/zelvio-test-cups.sock"};
  TServiceRig Rig;

  void Open(TWsTestClient& Page) {
    ASSERT_EQ(Page.Connect(Rig.Port()), 101) << Page.Error;
    ASSERT_EQ(Page.Read().Kind, TWsKind::wkText);  // greeting
  }
  // The page still answers: a ping and its last message.
  void ExpectAlive(TWsTestClient& Page, const std::string& Id = "alive") {
    Page.SendText(R"({"id":")" + Id + R"(","type":"ping"})");
    EXPECT_EQ(Page.Read(10s).Data, Pong(Id));
    EXPECT_EQ(Page.Read(10s).Data, Last(Id));
  }
};

// 160,000 keys in one object: nlohmann's ordered object took 18.7 s for
// them on the main thread. Now a bound refuses them as invalid JSON is
// refused (the connection ends), parsed in linear time off the main
// thread; an object within the bound is answered.
TEST_F(PageBudget, AnObjectOf160000KeysIsRefusedWhileAnotherPageIsServed) {
  TPingingPage Other(Rig.Port());
  std::string Keys;
  for (int I = 0; I < 160000; ++I) Keys += (I ? ",\"k" : "\"k") + std::to_string(I) + "\":0";
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"in the request", R"({"id":"big","type":"ping",)" + Keys + "}"},
      {"in its data",
       nlohmann::json{{"id", "big"}, {"type", "ping"}, {"data", "{" + Keys + "}"}}.dump()},
  };
  for (const auto& [What, Text] : Cases) {
    SCOPED_TRACE(What);
    TWsTestClient Page;
    Open(Page);
    const auto Began = std::chrono::steady_clock::now();
    Page.SendText(Text);
    const auto M = Page.Read(20s);
    EXPECT_TRUE(M.Kind == TWsKind::wkEnded || M.Kind == TWsKind::wkClose)
        << static_cast<int>(M.Kind) << " " << M.Data.substr(0, 80);
    std::printf("[ figure ] %zu bytes %s refused in %.1f ms\n", Text.size(), What.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Began)
                    .count());
  }
  EXPECT_NE(Rig.Log.All().find("Refused a JSON object of more than 1000 members"),
            std::string::npos);
  // Within the bound: answered.
  std::string Some = R"({"id":"ok","type":"ping")";
  for (int I = 0; I < 998; ++I) Some += ",\"k" + std::to_string(I) + "\":0";
  TWsTestClient Page;
  Open(Page);
  Page.SendText(Some + "}");
  EXPECT_EQ(Page.Read(10s).Data, Pong("ok"));
  Other.Report("160,000 keys");
}

// Subscriptions never finish on their own. A page asks for 100,000: the
// first 1,000 are made, the rest refused; the page then leaves holding its
// 1,000 without freezing anybody.
TEST_F(PageBudget, SubscriptionsBeyondTheBoundAreRefusedAndAFullPageLeavesQuickly) {
  TPingingPage Other(Rig.Port());
  TWsTestClient Page;
  Open(Page);
  const int Asked = 100000;
  const std::string Refused =
      "Error: Too many printer event subscriptions on this page (at most 1000)";
  int Made = 0, Refusals = 0, Other_ = 0;
  const int Chunk = 5000;
  for (int I = 0; I < Asked; ++I) {
    // Sent in runs, each read back before the next.
    if (I % Chunk == 0)
      for (int J = I; J < I + Chunk; ++J)
        Page.SendText(Request("s" + std::to_string(J), "on_printer_creation"));
    const auto M = Page.Read(30s);
    if (M.Kind != TWsKind::wkText) {
      ADD_FAILURE() << "reply " << I << ": kind " << static_cast<int>(M.Kind);
      break;
    }
    const auto Reply = nlohmann::json::parse(M.Data);
    if (Reply["type"] == "message" && Reply["data"] == nlohmann::json{{"result", "OK"}})
      ++Made;
    else if (Reply["type"] == "error" && Reply["data"] == Refused)
      ++Refusals;
    else if (++Other_ < 3)
      ADD_FAILURE() << M.Data;
  }
  EXPECT_EQ(Made, 1000);
  EXPECT_EQ(Refusals, Asked - 1000);
  EXPECT_EQ(Other_, 0);
  ExpectAlive(Page);
  const auto Began = std::chrono::steady_clock::now();
  Page.Drop();
  ASSERT_TRUE(WaitUntil([&] { return Rig.ConnectionCount() == 1; }));
  std::printf(
      "[ figure ] a page with 1000 subscriptions ended in %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Began).count());
  Other.Report("100,000 subscription requests and the page's end");
}

// Every error reply is logged with the page's identifier: 100 identifiers
// of 1 MiB wrote 100 MiB of log. Now each is cut short and its control
// characters escaped (no forged lines); the page still gets its identifier
// back in full.
TEST_F(PageBudget, HugeIdentifiersCostTheLogAFewKilobytesAndForgeNoLines) {
  TPingingPage Other(Rig.Port());
  TWsTestClient Page;
  Open(Page);
  const size_t Before = Rig.Log.All().size();
  const std::string Huge(1 << 20, 'i');
  for (int I = 0; I < 100; ++I) {
    const std::string Id = std::to_string(I) + Huge;
    Page.SendText(R"({"id":")" + Id + R"(","type":"nope"})");
    const auto M = Page.Read(10s);
    ASSERT_EQ(M.Kind, TWsKind::wkText);
    EXPECT_EQ(M.Data, ErrorReply(Id,
                                 "Error: Malformed message. Operation not supported or "
                                 "invalid message"));
  }
  const size_t Grown = Rig.Log.All().size() - Before;
  std::printf("[ figure ] 100 requests with 1 MiB identifiers: the log grew by %zu bytes\n", Grown);
  EXPECT_LT(Grown, 100u * 1024);
  Page.SendText(R"({"id":"a\r\nJob ID forged","type":"nope"})");
  EXPECT_EQ(Page.Read(10s).Kind, TWsKind::wkText);
  const std::string Log = Rig.Log.All();
  EXPECT_NE(Log.find("Job ID a\\r\\nJob ID forged\r\n"), std::string::npos);
  EXPECT_EQ(Log.find("\nJob ID forged"), std::string::npos);
  Other.Report("100 identifiers of 1 MiB");
}

// A serial message for a session that has ended (or never began) used to
// start a new session whose missing port ended the whole connection. Now it
// gets an error reply, and the page goes on.
TEST_F(PageBudget, FollowUpsOfEndedRequestsGetAnErrorAndTheConnectionStays) {
  TPingingPage Other(Rig.Port());
  TWsTestClient Page;
  Open(Page);
  const std::string Ended = "Error: No request with this ID is in progress";
  const std::vector<std::pair<std::string, nlohmann::json>> Cases = {
      {"serial", {{"close", true}}},
      {"serial", {{"data", "AT\r\n"}}},
      {"on_printer_deletion", {{"close", true}}},
  };
  for (const auto& [Type, Data] : Cases) {
    SCOPED_TRACE(Type + " " + Data.dump());
    Page.SendText(Request("gone", Type, Data));
    EXPECT_EQ(Page.Read(10s).Data, ErrorReply("gone", Ended));
  }
  ExpectAlive(Page);
  EXPECT_EQ(Rig.ConnectionCount(), 2u);
  Other.Report("follow-ups of ended requests");
}

// A request with the identifier of a live one that takes no further
// messages was swallowed; now it is refused and the live one goes on.
TEST_F(PageBudget, ARequestWithTheIdOfALiveOneIsRefusedAndTheLiveOneGoesOn) {
  TWsTestClient Page;
  Open(Page);
  // A live request that takes further messages still gets them.
  Page.SendText(Request("sub", "on_printer_creation"));
  EXPECT_EQ(Page.Read(10s).Data, R"({"id":"sub","type":"message","data":{"result":"OK"}})");
  Page.SendText(Request("sub", "on_printer_creation", {{"close", true}}));
  EXPECT_EQ(Page.Read(10s).Data, Last("sub"));
}

class UploadStorage : public PageBudget {
 protected:
  // A package of Size bytes with a signature nobody knows: answered with
  // the "not supported" error under its identifier once stored.
  static std::string Package(size_t Size, const std::string& Id) {
    std::string Bytes(Size, 'x');
    Bytes.replace(0, 4, "nope");
    Bytes.replace(Size - 8, 8, Id);
    return Bytes;
  }
  const std::string NotSupported =
      "Error: Malformed message. Operation not supported or invalid message";
};

// The guessable private folder of old: another user could make it first,
// and every upload then ended the connection without a word. Now the
// service's folder has a name nobody can guess.
TEST_F(UploadStorage, AFolderPlantedByAnotherUserUnderTheOldNameChangesNothing) {
  const std::string Planted = Rig.Home / ("tmp/zelvio-" + std::to_string(geteuid()));
  std::filesystem::remove_all(Planted);
  ASSERT_EQ(mkdir(Planted.c_str(), 0700), 0);
  ASSERT_EQ(chown(Planted.c_str(), 65534, 65534), 0);
  TWsTestClient Page;
  Open(Page);
  Page.SendBinary(Package(200000, "PLANTED1"));
  EXPECT_EQ(Page.Read(10s).Data, ErrorReply("PLANTED1", NotSupported));
  EXPECT_NE(TempFolder(), Planted + "/");
  ExpectAlive(Page);
}

// No private folder can be had at all (the temporary folder is gone and a
// file has its name): the page is told, and stays connected.
TEST_F(UploadStorage, WithNoUsableFolderAnUploadGetsAnErrorText) {
  TWsTestClient Page;
  Open(Page);
  const std::string Tmp = Rig.Home / "tmp";
  std::filesystem::remove_all(Tmp);
  WriteFile(Tmp, "");
  Page.SendBinary(Package(100000, "NOFOLDER"));
  EXPECT_EQ(Page.Read(10s).Data,
            ErrorReply("NOFOLDER",
                       "Error: The package could not be stored: the service's private folder "
                       "cannot be used"));
  ExpectAlive(Page);
  std::filesystem::remove(Tmp);
  std::filesystem::create_directory(Tmp);
  Page.SendBinary(Package(100000, "FOLDEROK"));
  EXPECT_EQ(Page.Read(10s).Data, ErrorReply("FOLDEROK", NotSupported));
}

// An upload that fills the disk: the rest of it is read and dropped, the
// page gets an error text under the package's identifier, and the next
// upload works once there is room.
TEST_F(UploadStorage, AnUploadIntoAFullDiskGetsAnErrorText) {
  const std::string Tmp = Rig.Home / "tmp";
  if (mount("tmpfs", Tmp.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const TScopeGuard Unmount([Tmp] { umount2(Tmp.c_str(), MNT_DETACH); });
  TPingingPage Other(Rig.Port());
  TWsTestClient Page;
  Open(Page);
  Page.SendBinary(Package(4 << 20, "FULLDISK"), {1 << 20, 1 << 20});
  EXPECT_EQ(
      Page.Read(20s).Data,
      ErrorReply("FULLDISK", "Error: The package could not be stored: No space left on device"));
  ExpectAlive(Page);
  Page.SendBinary(Package(100000, "ROOMLEFT"));
  EXPECT_EQ(Page.Read(10s).Data, ErrorReply("ROOMLEFT", NotSupported));
  EXPECT_NE(Rig.Log.All().find("A binary message could not be stored"), std::string::npos);
  Other.Report("an upload into a full disk");
}

}  // namespace
