// Serial sessions as a page opens them: requests over a real TLS WebSocket
// to the whole service, the device a pseudo-terminal whose far end the test
// drives.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "devices/SerialHandler.h"
#include "support/Pty.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Runs serial sessions end to end: a test sends JSON requests as a page, picks the replies by
// identifier and plays the device on the master side of a pseudo-terminal. The fixture gives each
// test its own service and a connected page, with s1 as the usual session. The open timeout and
// the port factory are static in TSerialHandler, so a test that changes one must see that it is
// put back. The control-line rules run on a recording port instead of a terminal.
class SerialSession : public ::testing::Test {
 protected:
  void SetUp() override { Open(Page); }
  void TearDown() override { TSerialHandler::SetOpenTimeout(180s); }

  void Open(TWsTestClient& P) {
    ASSERT_EQ(P.Connect(Rig.Port()), 101) << P.Error;
    // Taken off here because InvalidParametersEndTheConnection looks at the very next message,
    // whatever its identifier.
    ASSERT_EQ(P.Read().Kind, TWsKind::wkText);  // greeting
  }
  static void Send(TWsTestClient& P, const std::string& Id, const std::string& Type,
                   const json& Data) {
    // The data field is JSON text inside a JSON string, hence the two dumps: {"close":true}
    // travels as "{\"close\":true}".
    P.SendText(json{{"id", Id}, {"type", Type}, {"data", Data.dump()}}.dump());
  }
  void Command(const json& Data) { Send(Page, "s1", "serial", Data); }
  static json Session(const std::string& Port, int Flow = 0) {
    return {{"port", Port},         {"baud_rate", 9600}, {"data_bits", 0},
            {"flow_control", Flow}, {"parity", 0},       {"stop_bits", 0}};
  }
  // The next text message for Id (others skipped); null on time-out.
  static json Next(TWsTestClient& P, const std::string& Id,
                   std::chrono::milliseconds Timeout = 5s) {
    // One deadline for the whole call, so that skipped messages cannot stretch the wait.
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
          Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return nullptr;
      const auto M = P.Read(Left);
      // A close, the end of the connection or a binary message gives null as well.
      if (M.Kind != TWsKind::wkText) return nullptr;
      json J = json::parse(M.Data);
      if (J.value("id", "") == Id) return J;
    }
  }
  json Next(std::chrono::milliseconds Timeout = 5s) { return Next(Page, "s1", Timeout); }
  void ExpectOpen() {
    const json M = Next();
    // Checked first because [] on a const null throws instead of reporting a plain failure.
    ASSERT_FALSE(M.is_null());
    EXPECT_EQ(M["data"], json({{"result", "Open"}})) << M;
  }
  // The error reply with Text, then the last message.
  void ExpectRefused(const std::string& Text) {
    const json E = Next();
    EXPECT_EQ(E.value("type", ""), "error") << E;
    EXPECT_EQ(E.value("data", ""), Text);
    EXPECT_TRUE(Next().value("last", false));
  }

  TServiceRig Rig;
  TWsTestClient Page;
};

TEST_F(SerialSession, OpensThenForwardsAtTheMarkerAndWritesThePagesData) {
  TPty Device;
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  // The marker may arrive in another chunk than the bytes before it; the
  // bytes after it travel in the same message.
  Device.WriteMaster("AB");
  // Time for the session to read AB as a chunk of its own. The request names no marker, so CR LF
  // applies.
  std::this_thread::sleep_for(150ms);
  Device.WriteMaster("C\r\nD");
  EXPECT_EQ(Next()["data"], json({{"data", "ABC\r\nD"}}));
  Device.WriteMaster("E\r\n");
  EXPECT_EQ(Next()["data"], json({{"data", "E\r\n"}}));  // the next one starts empty

  Command({{"data", "héllo"}});
  // Six bytes for five letters: é takes two in UTF-8.
  EXPECT_EQ(Device.ReadMaster(6, 5s), "héllo");
}

TEST_F(SerialSession, ChosenAndEmptyEndMarkers) {
  TPty Device;
  json Request = Session(Device.SlavePath());
  // With a marker of its own the session treats CR LF as plain data, so a line break and the
  // semicolon come in one message.
  Request["end"] = ";";
  Command(Request);
  ExpectOpen();
  Device.WriteMaster("a\r\nb;c");
  EXPECT_EQ(Next()["data"]["data"], "a\r\nb;c");

  TPty Second;
  Request = Session(Second.SlavePath());
  Request["end"] = "";
  Send(Page, "s2", "serial", Request);
  EXPECT_EQ(Next(Page, "s2")["data"]["result"], "Open");
  Second.WriteMaster("x");  // every chunk goes as it comes
  EXPECT_EQ(Next(Page, "s2")["data"]["data"], "x");
}

TEST_F(SerialSession, BytesThatAreNotTextTravelAsBase64AndALongLineIsBounded) {
  TPty Device;
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  // The length is given because of the zero byte. 0xff cannot occur in UTF-8, so all five bytes
  // are encoded, the marker included: 0d 0a gives the DQo= at the end.
  Device.WriteMaster(std::string("\xff\x00\x01\r\n", 5));
  const json Binary = Next()["data"];
  EXPECT_EQ(Binary, json({{"data", "/wABDQo="}, {"encoding", "base64"}}));

  // A device that never sends the marker: forwarded in pieces, nothing lost.
  const std::string Long(200 * 1024, 'x');
  // A thread of its own, since the write may have to wait for room in the pty while messages are
  // read here.
  std::thread Writer([&] { Device.WriteMaster(Long); });
  std::string Got;
  int Messages = 0;
  while (Got.size() < Long.size()) {
    const json M = Next();
    ASSERT_FALSE(M.is_null()) << Got.size();
    const std::string Part = M["data"]["data"];
    EXPECT_GE(Part.size(), SerialRxLimit);
    EXPECT_LT(Part.size(), 2 * SerialRxLimit);
    Got += Part;
    ++Messages;
    // Less than a full piece is left: without a marker it stays in the session, and another Next
    // would time out.
    if (Long.size() - Got.size() < SerialRxLimit) break;
  }
  Writer.join();
  Device.WriteMaster("\r\n");
  Got += Next()["data"]["data"].get<std::string>();
  EXPECT_EQ(Got, Long + "\r\n");
  EXPECT_GE(Messages, 2);
}

TEST_F(SerialSession, CloseEndsTheSessionWithoutWriting) {
  TPty Device;
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  Command({{"close", "yes"}, {"data", "a"}});  // not a Boolean: ignored
  // The a arrives, so the bad close neither ended the session nor stopped the data of the same
  // request.
  EXPECT_EQ(Device.ReadMaster(1, 5s), "a");
  Command({{"close", true}, {"data", "x"}});
  EXPECT_TRUE(Next().value("last", false));
  EXPECT_EQ(Device.ReadMaster(1, 300ms), "");
  // The identifier is free again: a new session opens under it.
  Command(Session(Device.SlavePath()));
  ExpectOpen();
}

TEST_F(SerialSession, InvalidParametersEndTheConnection) {
  TPty Device;
  const json Valid = Session(Device.SlavePath());
  // Each entry replaces one field of an otherwise valid request, so only that field can be the
  // cause: a wrong type (the baud rate as text) or a bad value (data_bits 4 or -1).
  const std::vector<std::pair<const char*, json>> Changes = {
      {"data_bits", 4},    {"parity", 5},     {"stop_bits", 3},
      {"flow_control", 4}, {"data_bits", -1}, {"baud_rate", "9600"},
      {"baud_rate", 0},    {"port", ""},      {"parity", nullptr},
  };
  for (const auto& [Key, Value] : Changes) {
    SCOPED_TRACE(std::string(Key) + "=" + Value.dump());
    // A new client for each case, because the refusal costs the connection.
    TWsTestClient P;
    Open(P);
    json Request = Valid;
    Request[Key] = Value;
    Send(P, "bad", "serial", Request);
    // No error reply: the connection just ends.
    const auto M = P.Read(5s);
    EXPECT_TRUE(M.Kind == TWsKind::wkClose || M.Kind == TWsKind::wkEnded) << M.Data;
  }
}

TEST_F(SerialSession, WhatIsNoTerminalIsRefusedAtOnce) {
  for (const std::string Port : {"/dev/null", "/etc/passwd", "/dev/../etc/passwd", ".."}) {
    SCOPED_TRACE(Port);
    const auto Began = std::chrono::steady_clock::now();
    Command(Session(Port));
    ExpectRefused("Could not open the port " + Port + ". Not a serial device");
    // A missing port is waited for, a wrong one is not: the refusal must not take the open
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - Began, 1s);
  }
  EXPECT_NE(Rig.Log.All().find("Not a serial device"), std::string::npos);
}

TEST_F(SerialSession, WaitsForADeviceThatAppearsWhileOtherPagesAreServed) {
  const std::string Name = "ttyZelvioTest" + std::to_string(getpid());
  const std::string Link = "/dev/" + Name;
  if (access("/dev", W_OK) != 0) GTEST_SKIP() << "/dev is not writable: no device can appear";
  TPty Device;
  Command(Session(Name));
  const auto Began = std::chrono::steady_clock::now();

  TWsTestClient Other;
  Open(Other);
  Send(Other, "p", "ping", json::object());
  EXPECT_FALSE(Next(Other, "p", 1s).is_null());  // answered while the session waits
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 1s);

  // The port has to be missing for a while first, so that the session opens it on a later try and
  // not at once.
  std::this_thread::sleep_until(Began + 2s);
  std::filesystem::create_symlink(Device.SlavePath(), Link);
  ExpectOpen();
  // The open port no longer needs its name. A failed assertion in ExpectOpen leaves only that
  // method, so the link is removed then too.
  std::filesystem::remove(Link);
  Device.WriteMaster("ok\r\n");
  EXPECT_EQ(Next()["data"]["data"], "ok\r\n");
}

TEST_F(SerialSession, GivesUpAfterTheOpenTimeoutOrWhenClosed) {
  TSerialHandler::SetOpenTimeout(300ms);
  Command(Session("ttyZelvioAbsent"));
  ExpectRefused("Could not open the port ttyZelvioAbsent. Timeout");

  // Now far above the waits below, so that only the close can end the session within a second.
  TSerialHandler::SetOpenTimeout(60s);
  Command(Session("ttyZelvioAbsent"));
  std::this_thread::sleep_for(200ms);
  const auto Began = std::chrono::steady_clock::now();
  Command({{"close", true}});
  EXPECT_TRUE(Next().value("last", false));
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 1s);
}

TEST_F(SerialSession, ConnectionEndingStopsSessions) {
  TPty Device;
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  Command(Session("ttyZelvioAbsent") /* same id: a command, ignored */);
  Send(Page, "s2", "serial", Session("ttyZelvioAbsent"));
  // One session has its port open and the other still waits for one; the connection must let go of
  // both.
  Page.Drop();
  // The handlers are released with the connection: joined, port closed.
  const auto Deadline = std::chrono::steady_clock::now() + 5s;
  while (Rig.ConnectionCount() != 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Rig.ConnectionCount(), 0u);
}

TEST(SerialDataReply, TextStaysTextAndEverythingElseIsBase64) {
  // The encoding decides, not whether a byte can be printed: a zero byte is valid UTF-8 and stays
  // text, while c3 alone lacks its second byte and becomes ww==.
  const std::vector<std::pair<std::string, json>> Cases = {
      {"plain\r\n", {{"data", "plain\r\n"}}},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {{"data", "é€😀"}}},
      {std::string("a\0b", 3), {{"data", std::string("a\0b", 3)}}},
      {"\xc3", {{"data", "ww=="}, {"encoding", "base64"}}},                  // cut in a character
      {"\xc0\xaf", {{"data", "wK8="}, {"encoding", "base64"}}},              // overlong "/"
      {"\xed\xa0\x80", {{"data", "7aCA"}, {"encoding", "base64"}}},          // a surrogate
      {"\xf4\x90\x80\x80", {{"data", "9JCAgA=="}, {"encoding", "base64"}}},  // past U+10FFFF
  };
  // Compared after dump and parse, since dump throws on a string that is not UTF-8: such bytes
  // passed on as text would fail here as well.
  for (const auto& [Bytes, Reply] : Cases)
    EXPECT_EQ(json::parse(SerialDataReply(Bytes).dump()), Reply);
}

// Pseudo-terminals answer the modem-line calls with ENOTTY, so the rules for
// the control lines are checked against this stand-in of a port's line
// operations (it opens anything and never receives).
class TLinePort : public TSerialPort {
 public:
  // Shared by the test and the ports the factory makes, so it outlives a port the service has
  // released. Lock guards the calls and the written bytes.
  struct TRecord {
    std::mutex Lock;
    std::vector<std::string> Calls;
    std::string Written;
  };
  explicit TLinePort(std::shared_ptr<TRecord> R) : Record(std::move(R)) {}
  void Open(const std::string&, const TSerialSettings&) override { IsOpened = true; }
  bool IsOpen() const override { return IsOpened; }
  void Close(bool) override { IsOpened = false; }
  void Write(const void* Data, size_t Size, const std::atomic<bool>*,
             std::optional<std::chrono::milliseconds>) override {
    std::lock_guard Guard(Record->Lock);
    Record->Written.append(static_cast<const char*>(Data), Size);
  }
  void Drain(const std::atomic<bool>*) override {}
  size_t Read(void*, size_t, std::chrono::milliseconds Wait) override {
    // Sleeps out the wait, or a caller that reads in a loop would spin.
    std::this_thread::sleep_for(Wait);
    return 0;
  }
  bool SetRTS(bool On) override { return Add(On ? "rts on" : "rts off"); }
  bool SetDTR(bool On) override { return Add(On ? "dtr on" : "dtr off"); }
  bool CTS() override { return Add("cts"); }
  // Add gives true, so DSR reads as off and CTS as on, and a mix-up of the two shows in the
  // replies.
  bool DSR() override { return !Add("dsr"); }

 private:
  bool Add(const std::string& Call) {
    std::lock_guard Guard(Record->Lock);
    Record->Calls.push_back(Call);
    return true;
  }
  std::shared_ptr<TRecord> Record;
  bool IsOpened = false;
};

TEST_F(SerialSession, ControlLinesOnlyWithoutFlowControl) {
  struct TCase {
    int Flow;
    json Command;
    std::vector<std::string> Calls;
    std::vector<json> Replies;
    std::string Written;
  };
  // With flow control 0, rts and dtr set a line, while cts and dsr ask for it whatever their
  // value: dsr false is still a query. The number 1 is no Boolean, so it makes no call. Several
  // keys are handled as rts, cts, dtr, dsr, which is not the sorted order json keeps them in. With
  // 2 or 3 no line is touched, yet data is still written.
  const std::vector<TCase> Cases = {
      {0, {{"dtr", true}}, {"dtr on"}, {}, ""},
      {0, {{"cts", true}}, {"cts"}, {{{"cts", true}}}, ""},
      {0, {{"dsr", false}}, {"dsr"}, {{{"dsr", false}}}, ""},
      {0, {{"rts", 1}, {"data", "x"}}, {}, {}, "x"},
      {0,
       {{"rts", false}, {"cts", true}, {"dtr", true}, {"dsr", true}},
       {"rts off", "cts", "dtr on", "dsr"},
       {{{"cts", true}}, {{"dsr", false}}},
       ""},
      {2, {{"cts", true}, {"rts", true}, {"data", "y"}}, {}, {}, "y"},
      {3, {{"dsr", true}, {"dtr", false}}, {}, {}, ""},
  };
  auto Record = std::make_shared<TLinePort::TRecord>();
  Rig.OnMain([Record] {
    TSerialHandler::SetPortFactory([Record] { return std::make_unique<TLinePort>(Record); });
  });
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Command.dump());
    {
      std::lock_guard Guard(Record->Lock);
      Record->Calls.clear();
      Record->Written.clear();
    }
    const std::string Id = "lines" + std::to_string(N++);
    Send(Page, Id, "serial", Session("ttyS9", C.Flow));
    EXPECT_EQ(Next(Page, Id)["data"]["result"], "Open");
    Send(Page, Id, "serial", C.Command);
    for (const auto& R : C.Replies) EXPECT_EQ(Next(Page, Id)["data"], R);
    // A ping after the command: any reply the command caused came before.
    Send(Page, "p", "ping", json::object());
    for (json M = Next(Page, "p"); !M.is_null() && !M.value("last", false); M = Next(Page, "p")) {
    }
    // Polls for the written data for up to two seconds (200 times 10 ms). The inner block frees
    // the lock before the sleep, so that Write can get in.
    for (int I = 0; I < 200; ++I) {
      {
        std::lock_guard Guard(Record->Lock);
        if (Record->Written == C.Written) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    Send(Page, Id, "serial", {{"close", true}});
    EXPECT_TRUE(Next(Page, Id).value("last", false)) << "a reply came that should not";
    std::lock_guard Guard(Record->Lock);
    EXPECT_EQ(Record->Calls, C.Calls);
    EXPECT_EQ(Record->Written, C.Written);
  }
  // TearDown restores only the timeout, so the factory is reset here.
  Rig.OnMain([] { TSerialHandler::SetPortFactory(nullptr); });
}

}  // namespace
