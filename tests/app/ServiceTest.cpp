// The assembled service as a page meets it over TLS: the origin decision,
// the greeting, the requests and their literal replies, the end of a
// connection and the stop of the service.
#include "app/Service.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/KorUtils.h"
#include "support/ManualUi.h"
#include "support/ServiceRig.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;

namespace {

// The tests compare these byte for byte with what the page receives, so any rewording of an error
// text in the service fails them.
const std::string IdNotFound = "Error: Malformed message. ID not found";
const std::string NotSupported =
    "Error: Malformed message. Operation not supported or invalid message";

// Id and Text are pasted in without JSON escaping, so both must be free of quotes and backslashes.
// The id always comes out quoted, even where the request carried a number.
std::string ErrorReply(const std::string& Id, const std::string& Text) {
  return R"({"id":")" + Id + R"(","type":"error","data":")" + Text + R"("})";
}
// Expected as a second message after a successful one-shot reply; the error cases and the printer
// subscriptions expect no such closing message.
std::string Last(const std::string& Id) {
  return R"({"id":")" + Id + R"(","type":"message","last":true})";
}
std::string Pong(const std::string& Id) {
  return R"({"id":")" + Id + R"(","type":"message","data":{"pong":null}})";
}

// The next Count messages as text; anything else shows as a marker.
std::vector<std::string> ReadTexts(TWsTestClient& Client, size_t Count) {
  // The list ends at the first message that is not text, so a comparison with the expected replies
  // fails on the marker instead of waiting up to 5 s for each message still due.
  std::vector<std::string> Texts;
  for (size_t I = 0; I < Count; ++I) {
    const auto M = Client.Read(5s);
    if (M.Kind != TWsKind::wkText) {
      Texts.push_back("<not text: kind " + std::to_string(static_cast<int>(M.Kind)) + ">");
      break;
    }
    Texts.push_back(M.Data);
  }
  return Texts;
}

// Done is tested before the clock, so it runs at least once even with a zero timeout. It is called
// again about every 5 ms on the test's own thread, so it has to be cheap and free to repeat.
bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 10s) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ServiceTest : public ::testing::Test {
 protected:
  // The watchers never reach the machine's own CUPS server.
  TScopedEnv NoCups{"CUPS_SERVER", "/nonexistent/zelvio-test-cups.sock"};
  // Declared after NoCups on purpose of order: members are built top down and destroyed bottom up,
  // so the environment change is in place for the rig's whole life.
  TServiceRig Rig;

  // A page from the allowed origin, past its greeting.
  void Open(TWsTestClient& Page) {
    // A failed ASSERT returns from Open only, not from the calling test. Reading the greeting here
    // means that the caller's next Read meets the reply to its own first request.
    ASSERT_EQ(Page.Connect(Rig.Port()), 101) << Page.Error;
    const auto Greeting = Page.Read();
    ASSERT_EQ(Greeting.Kind, TWsKind::wkText);
    ASSERT_EQ(Greeting.Data, R"({"version":")" + VersionText() + R"(","connection":"CONNECTED"})");
  }
};

TEST_F(ServiceTest, AnAllowedPageIsGreetedWithTheVersionThenTheConnectionState) {
  TWsTestClient Page;
  Open(Page);
  EXPECT_TRUE(std::regex_match(VersionText(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
  EXPECT_EQ(Rig.ConnectionCount(), 1u);
}

// All cases share one connection and run in order. A surplus reply from one case is therefore read
// as the first reply of the next, which fails there.
TEST_F(ServiceTest, AnswersRequestsWithTheLiteralWireTexts) {
  struct TCase {
    const char* What;
    std::string Text;    // a text message, or
    std::string Binary;  // a binary one when Text is empty
    std::vector<size_t> Fragments;
    std::vector<std::string> Replies;
  };
  // 4 + 150000 + 2 + 8 = 150014 bytes, with the identifier in the last 8. The first fragment of 1
  // byte cuts through the four leading bytes, so the reply is right only if the message is joined
  // before it is examined.
  const std::string Fragmented =
      std::string("zzz\x02", 4) + std::string(150000, 'b') + "--" + "FRAG0001";
  // The two short binary cases mark the length limit: 4 + 2 + 8 = 14 bytes gives NO_ID although 8
  // bytes could be an identifier, while 7 + 8 = 15 bytes gives back ID15BYTE.
  const std::vector<TCase> Cases = {
      {"ping", R"({"id":"p1","type":"ping","data":"{}"})", "", {}, {Pong("p1"), Last("p1")}},
      {"no id", R"({"type":"ping","data":"{}"})", "", {}, {ErrorReply("NO_ID", IdNotFound)}},
      {"numeric id", R"({"id":7,"type":"ping","data":"{}"})", "", {}, {Pong("7"), Last("7")}},
      {"capital P",
       R"({"id":"P","type":"Ping","data":"{}"})",
       "",
       {},
       {ErrorReply("P", NotSupported)}},
      {"data as an object",
       R"({"id":"o","type":"ping","data":{"a":[1]}})",
       "",
       {},
       {Pong("o"), Last("o")}},
      {"same id twice (first)", R"({"id":"d","type":"ping"})", "", {}, {Pong("d"), Last("d")}},
      {"same id twice (second)", R"({"id":"d","type":"ping"})", "", {}, {Pong("d"), Last("d")}},
      {"update",
       R"({"id":"u","type":"update"})",
       "",
       {},
       {R"({"id":"u","type":"message","data":{"result":"Not implemented yet"}})", Last("u")}},
      {"about",
       R"({"id":"a","type":"about"})",
       "",
       {},
       {R"({"id":"a","type":"message","data":{"result":")" + VersionText() + R"("}})", Last("a")}},
      {"14-byte binary",
       "",
       std::string("cpj\x02", 4) + "xx" + "12345678",
       {},
       {ErrorReply("NO_ID", IdNotFound)}},
      {"15-byte binary, no signature",
       "",
       "xxxxxxx" + std::string("ID15BYTE"),
       {},
       {ErrorReply("ID15BYTE", NotSupported)}},
      {"fragmented package, unknown signature",
       "",
       Fragmented,
       {1, 4, 70000, 65536},
       {ErrorReply("FRAG0001", NotSupported)}},
      // Nothing further came for the cases above.
      {"ping after all", R"({"id":"end","type":"ping"})", "", {}, {Pong("end"), Last("end")}},
  };
  TWsTestClient Page;
  Open(Page);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    if (!Case.Text.empty())
      Page.SendText(Case.Text);
    else
      Page.SendBinary(Case.Binary, Case.Fragments);
    EXPECT_EQ(ReadTexts(Page, Case.Replies.size()), Case.Replies);
  }
  // The error replies above leave the connection open, unlike text that is not JSON.
  EXPECT_EQ(Rig.ConnectionCount(), 1u);
}

TEST_F(ServiceTest, TextThatIsNotJsonEndsTheConnectionWithoutReply) {
  // The first text fails as a whole. The second is valid JSON outside, but its data string holds
  // broken JSON, so it shows that the content of data is parsed too.
  for (const std::string Text : {"{not json", R"({"id":"1","type":"ping","data":"{broken"})"}) {
    SCOPED_TRACE(Text);
    TWsTestClient Page;
    Open(Page);
    Page.SendText(Text);
    const auto M = Page.Read(5s);
    EXPECT_TRUE(M.Kind == TWsKind::wkEnded || M.Kind == TWsKind::wkClose)
        << static_cast<int>(M.Kind) << " " << M.Data;
    // The page can see the end before the service has dropped the connection from its count, hence
    // the wait.
    EXPECT_TRUE(WaitUntil([&] { return Rig.ConnectionCount() == 0; }));
  }
}

TEST_F(ServiceTest, JsonNestedTooDeepEndsTheConnectionAndTheServiceLives) {
  // The brackets balance, so only the depth of 100000 can be at fault. They need no escaping
  // inside a string, which lets the second case carry them in data, past the parsing of the outer
  // message.
  const std::string Deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"in the id", R"({"id":)" + Deep + R"(,"type":"ping"})"},
      {"in the data", R"({"id":"x","type":"ping","data":")" + Deep + R"("})"},
  };
  for (const auto& [What, Text] : Cases) {
    SCOPED_TRACE(What);
    TWsTestClient Page;
    Open(Page);
    Page.SendText(Text);
    const auto M = Page.Read(5s);
    EXPECT_TRUE(M.Kind == TWsKind::wkEnded || M.Kind == TWsKind::wkClose)
        << static_cast<int>(M.Kind) << " " << M.Data.substr(0, 80);
    EXPECT_TRUE(WaitUntil([&] { return Rig.ConnectionCount() == 0; }));
  }
  // A new connection is needed because both earlier ones were ended; its answer shows that the
  // service itself survived.
  TWsTestClient After;
  Open(After);
  After.SendText(R"({"id":"alive","type":"ping"})");
  EXPECT_EQ(ReadTexts(After, 2), (std::vector<std::string>{Pong("alive"), Last("alive")}));
}

TEST_F(ServiceTest, UnknownSitesAreAskedOneAtATimeWhileOtherPagesAreServed) {
  TManualUi Ui(std::nullopt, &Rig.Main());
  const TUsingUi Using(Rig, Ui);
  TWsTestClient One, Two, Served;
  ASSERT_EQ(One.Connect(Rig.Port(), "https://one.example"), 101) << One.Error;
  ASSERT_TRUE(WaitUntil([&] { return Ui.OpenAsks() == 1; }));
  ASSERT_EQ(Two.Connect(Rig.Port(), "https://Two.example:8443"), 101) << Two.Error;
  // An allowed page connects and is answered while the dialog is open.
  Open(Served);
  Served.SendText(R"({"id":"p","type":"ping"})");
  EXPECT_EQ(ReadTexts(Served, 2), (std::vector<std::string>{Pong("p"), Last("p")}));
  // The second site waits for the first dialog to be answered.
  EXPECT_EQ(Ui.OpenAsks(), 1u);

  Rig.OnMain([&] { Ui.AnswerAsk(true); });
  const auto Greeting = One.Read(5s);
  ASSERT_EQ(Greeting.Kind, TWsKind::wkText);
  EXPECT_EQ(Greeting.Data, R"({"version":")" + VersionText() + R"(","connection":"CONNECTED"})");
  One.SendText(R"({"id":"q","type":"ping"})");
  EXPECT_EQ(ReadTexts(One, 2), (std::vector<std::string>{Pong("q"), Last("q")}));

  ASSERT_TRUE(WaitUntil([&] { return Ui.OpenAsks() == 1; }));
  Rig.OnMain([&] { Ui.AnswerAsk(false, true); });
  const auto Refused = Two.Read(5s);
  ASSERT_EQ(Refused.Kind, TWsKind::wkClose);
  EXPECT_EQ(Refused.CloseCode, 4403);
  const auto Shown = Ui.Snapshot();
  ASSERT_EQ(Shown.size(), 2u);
  EXPECT_EQ(Shown[0].Text, "one.example");
  EXPECT_EQ(Shown[1].Text, "two.example:8443");
  EXPECT_TRUE(Shown[0].OnMain);
  EXPECT_EQ(ReadFile(Rig.DataFolder() + "block_list"), "blocked.example\r\ntwo.example:8443\r\n");
}

// A tab closed while its site waits for the dialog is not asked about, and
// once a site is allowed for good its other waiting pages are not asked.
TEST_F(ServiceTest, ClosedTabsAndSitesDecidedMeanwhileAreNotAskedAbout) {
  TManualUi Ui(std::nullopt, &Rig.Main());
  const TUsingUi Using(Rig, Ui);
  TWsTestClient First, Again;
  ASSERT_EQ(First.Connect(Rig.Port(), "https://one.example"), 101);
  ASSERT_TRUE(WaitUntil([&] { return Ui.OpenAsks() == 1; }));
  {
    TWsTestClient Closing;
    ASSERT_EQ(Closing.Connect(Rig.Port(), "https://closed.example"), 101);
  }  // the tab goes while the first dialog is open
  ASSERT_EQ(Again.Connect(Rig.Port(), "https://one.example"), 101);
  std::this_thread::sleep_for(1500ms);  // the hang-up is seen within half a second
  Rig.OnMain([&] { Ui.AnswerAsk(true, true); });
  EXPECT_EQ(First.Read(5s).Kind, TWsKind::wkText);
  // The second page of the site now allowed for good is served unasked.
  const auto Greeting = Again.Read(5s);
  EXPECT_EQ(Greeting.Kind, TWsKind::wkText) << Greeting.Data;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Ui.OpenAsks(), 0u);
  const auto Shown = Ui.Snapshot();
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Text, "one.example");
}

TEST_F(ServiceTest, StopEndsPagesWaitingForTheDialogAndALateAnswerIsHarmless) {
  TManualUi Ui(std::nullopt, &Rig.Main());
  const TUsingUi Using(Rig, Ui);
  TWsTestClient Asked, Queued;
  ASSERT_EQ(Asked.Connect(Rig.Port(), "https://one.example"), 101);
  ASSERT_TRUE(WaitUntil([&] { return Ui.OpenAsks() == 1; }));
  ASSERT_EQ(Queued.Connect(Rig.Port(), "https://two.example"), 101);
  std::this_thread::sleep_for(50ms);
  const auto Begin = std::chrono::steady_clock::now();
  Rig.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 1s);
  EXPECT_TRUE(Asked.WaitForEnd(2s));
  EXPECT_TRUE(Queued.WaitForEnd(2s));
  // The person answers after the service has gone.
  Ui.AnswerAsk(true);
  EXPECT_EQ(Ui.OpenAsks(), 0u);
}

TEST_F(ServiceTest, RefusedOriginsGetClose4403AndNoGreeting) {
  const char* Origins[] = {
      "https://blocked.example",    // in the block list
      "https://BLOCKED.example",    // the same site
      "https://stranger.example",   // in neither list: headless refuses
      "https://page.example:8443",  // another key than the allowed one
      "null",                       // a page opened from a file: no site
  };
  for (const char* Origin : Origins) {
    SCOPED_TRACE(Origin);
    TWsTestClient Page;
    // Refusal comes after a successful handshake, so the page receives a close status and reason
    // instead of an HTTP error.
    ASSERT_EQ(Page.Connect(Rig.Port(), Origin), 101);
    const auto M = Page.Read(5s);
    ASSERT_EQ(M.Kind, TWsKind::wkClose) << M.Data;
    EXPECT_EQ(M.CloseCode, 4403);
    EXPECT_EQ(M.Data, "Forbidden");
    EXPECT_TRUE(Page.WaitForEnd(5s));
  }
  EXPECT_TRUE(WaitUntil([&] { return Rig.ConnectionCount() == 0; }));
  // Headless refusals are not remembered.
  EXPECT_EQ(ReadFile(Rig.DataFolder() + "allow_list"), "page.example\r\n");
  EXPECT_EQ(ReadFile(Rig.DataFolder() + "block_list"), "blocked.example\r\n");
}

TEST_F(ServiceTest, APeerLeavingEndsItsConnectionAndRemovesItsBufferFile) {
  for (const bool Clean : {true, false}) {
    SCOPED_TRACE(Clean ? "close frame" : "TCP dropped");
    TWsTestClient Page;
    Open(Page);
    // A live handler (a printer event subscription) goes with the connection.
    Page.SendText(R"({"id":"sub","type":"on_printer_creation"})");
    // Waiting for the OK makes sure that the subscription is in place before the page leaves.
    EXPECT_EQ(ReadTexts(Page, 1),
              std::vector<std::string>{R"({"id":"sub","type":"message","data":{"result":"OK"}})"});
    // The buffer file comes with the first binary bytes (here a message too
    // short to carry an identifier).
    EXPECT_TRUE(Rig.BufferFiles().empty());
    Page.SendBinary("short");
    EXPECT_EQ(
        ReadTexts(Page, 1),
        std::vector<std::string>{
            R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})"});
    // No polling is needed: the error reply has been read, and the file is expected to exist by
    // then.
    EXPECT_EQ(Rig.BufferFiles().size(), 1u);
    if (Clean) {
      Page.SendClose();
      EXPECT_EQ(Page.Read(5s).Kind, TWsKind::wkClose);
    } else {
      Page.Drop();
    }
    // The count and the file are awaited separately because they need not go at the same moment.
    // The next round relies on both, as it starts by expecting no buffer files.
    EXPECT_TRUE(WaitUntil([&] { return Rig.ConnectionCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Rig.BufferFiles().empty(); }));
  }
}

TEST_F(ServiceTest, StopClosesConnectedPagesWithinASecond) {
  TWsTestClient Idle, Subscribed;
  Open(Idle);
  Open(Subscribed);
  Subscribed.SendText(R"({"id":"sub","type":"on_printer_deletion"})");
  // Reading the reply first means that Stop meets a live subscription, not a request still on its
  // way.
  ASSERT_EQ(ReadTexts(Subscribed, 1).size(), 1u);
  const auto Begin = std::chrono::steady_clock::now();
  Rig.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 1s);
  EXPECT_TRUE(Idle.WaitForEnd(2s));
  EXPECT_TRUE(Subscribed.WaitForEnd(2s));
  EXPECT_TRUE(Rig.BufferFiles().empty());
  // Nothing listens any more.
  TWsTestClient Late;
  // A plain TCP connection must fail, so the port itself is closed and not merely the WebSocket
  // handshake refused.
  EXPECT_FALSE(Late.ConnectTcp(Rig.Port()));
}

}  // namespace
