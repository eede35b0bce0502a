// Serial sessions as a page opens them: requests over a real TLS WebSocket
// to the whole service, the device a pseudo-terminal whose far end the test
// drives, listed in the service's extra device paths as the setting lists
// them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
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

// Each test runs a whole service in Rig and one connected page, Page, which SetUp opens. Requests
// leave as JSON text messages with an id, and replies are picked out by that id, so several
// sessions can share a connection. The device is a pseudo-terminal: the service opens the slave
// side while the test reads and writes the master side. Settings and state of the service are
// touched only through Rig.OnMain, and a setting has to be changed before the command that depends
// on it.
class SerialSession : public ::testing::Test {
 protected:
  void SetUp() override { Open(Page); }

  // A pseudo-terminal the service may open.
  struct TListedPty : TPty {
    // The TPty base is constructed first, so the slave path already exists when it is added to the
    // service's allowed devices. A plain TPty stays unlisted, which the refusal test relies on.
    explicit TListedPty(TServiceRig& Rig) { Rig.AllowDevice(SlavePath()); }
  };
  void SetOpenTimeout(std::chrono::milliseconds Limit) {
    Rig.OnMain([&] { Rig.Devices().SerialOpenTimeout = Limit; });
  }

  // The assertions leave only this helper, not the test that called it. From SetUp a fatal failure
  // keeps the test body from running; in a test the next step still runs. The greeting has to be
  // consumed here because some tests look at the very next message without filtering by id.
  void Open(TWsTestClient& P) {
    ASSERT_EQ(P.Connect(Rig.Port()), 101) << P.Error;
    ASSERT_EQ(P.Read().Kind, TWsKind::wkText);  // greeting
  }
  static void Send(TWsTestClient& P, const std::string& Id, const std::string& Type,
                   const json& Data) {
    // The data member is itself JSON text inside the outer JSON, hence the two dumps. Passing the
    // object directly would send a different message.
    P.SendText(json{{"id", Id}, {"type", Type}, {"data", Data.dump()}}.dump());
  }
  void Command(const json& Data) { Send(Page, "s1", "serial", Data); }
  // A port may be a full path or a bare name such as "ttyS9". The zeros are codes, not amounts:
  // data_bits 0 is valid here, while 4 is among the values refused below.
  static json Session(const std::string& Port, int Flow = 0) {
    return {{"port", Port},         {"baud_rate", 9600}, {"data_bits", 0},
            {"flow_control", Flow}, {"parity", 0},       {"stop_bits", 0}};
  }
  // The next text message for Id (others skipped); null on time-out.
  static json Next(TWsTestClient& P, const std::string& Id,
                   std::chrono::milliseconds Timeout = 5s) {
    // The deadline is fixed once, so skipped messages for other ids use up the same time instead
    // of starting the wait afresh. The remainder is cut to whole milliseconds, so less than 1 ms
    // left counts as timed out.
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
          Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return nullptr;
      const auto M = P.Read(Left);
      // A closed or ended connection also gives null, at once, so a null result does not prove
      // that the full time has passed.
      if (M.Kind != TWsKind::wkText) return nullptr;
      json J = json::parse(M.Data);
      if (J.value("id", "") == Id) return J;
    }
  }
  json Next(std::chrono::milliseconds Timeout = 5s) { return Next(Page, "s1", Timeout); }
  void ExpectOpen() {
    const json M = Next();
    // Checked before the member access below, which needs an object and not the null of a
    // time-out.
    ASSERT_FALSE(M.is_null());
    EXPECT_EQ(M["data"], json({{"result", "Open"}})) << M;
  }
  // The error reply with Text, then the last message.
  void ExpectRefused(const std::string& Text) {
    // A refusal is two messages under the same id: the error, then one with "last" set. Both are
    // consumed, so the id can be used again straight away. On a time-out, value() throws on the
    // null and the test fails that way.
    const json E = Next();
    EXPECT_EQ(E.value("type", ""), "error") << E;
    EXPECT_EQ(E.value("data", ""), Text);
    EXPECT_TRUE(Next().value("last", false));
  }

  // Declared before Page so that it is destroyed after it: the page's connection goes while the
  // service still exists.
  TServiceRig Rig;
  TWsTestClient Page;
};

TEST_F(SerialSession, OpensThenForwardsAtTheMarkerAndWritesThePagesData) {
  TListedPty Device(Rig);
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  // The marker may arrive in another chunk than the bytes before it; the
  // bytes after it travel in the same message.
  Device.WriteMaster("AB");
  // The pause makes it likely that "AB" and "C\r\nD" are read as separate chunks. The single
  // message expected below then shows that bytes are held until the marker, here "\r\n" although
  // the request names none, and that the "D" after it goes out with them.
  std::this_thread::sleep_for(150ms);
  Device.WriteMaster("C\r\nD");
  EXPECT_EQ(Next()["data"], json({{"data", "ABC\r\nD"}}));
  Device.WriteMaster("E\r\n");
  EXPECT_EQ(Next()["data"], json({{"data", "E\r\n"}}));  // the next one starts empty

  Command({{"data", "héllo"}});
  // Six bytes for five letters, since é takes two bytes in UTF-8.
  EXPECT_EQ(Device.ReadMaster(6, 5s), "héllo");
}

TEST_F(SerialSession, ChosenAndEmptyEndMarkers) {
  TListedPty Device(Rig);
  json Request = Session(Device.SlavePath());
  Request["end"] = ";";
  Command(Request);
  ExpectOpen();
  // With ";" as the marker, the "\r\n" inside no longer triggers a message. The semicolon does,
  // and the trailing "c" travels along, as everything held is sent at once.
  Device.WriteMaster("a\r\nb;c");
  EXPECT_EQ(Next()["data"]["data"], "a\r\nb;c");

  TListedPty Second(Rig);
  Request = Session(Second.SlavePath());
  Request["end"] = "";
  Send(Page, "s2", "serial", Request);
  EXPECT_EQ(Next(Page, "s2")["data"]["result"], "Open");
  Second.WriteMaster("x");  // every chunk goes as it comes
  EXPECT_EQ(Next(Page, "s2")["data"]["data"], "x");
}

TEST_F(SerialSession, BytesThatAreNotTextTravelAsBase64AndALongLineIsBounded) {
  TListedPty Device(Rig);
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  // The explicit length keeps the zero byte, which would otherwise end the string. 0xff never
  // occurs in UTF-8, so these five bytes must arrive as the eight base64 characters expected
  // below.
  Device.WriteMaster(std::string("\xff\x00\x01\r\n", 5));
  const json Binary = Next()["data"];
  EXPECT_EQ(Binary, json({{"data", "/wABDQo="}, {"encoding", "base64"}}));

  // A device that never sends the marker: forwarded in pieces, nothing lost.
  const std::string Long(200 * 1024, 'x');
  // A pseudo-terminal buffers far less than 200 KiB, so the writing runs beside the loop that
  // takes the messages.
  std::thread Writer([&] { Device.WriteMaster(Long); });
  std::string Got;
  int Messages = 0;
  while (Got.size() < Long.size()) {
    const json M = Next();
    ASSERT_FALSE(M.is_null()) << Got.size();
    const std::string Part = M["data"]["data"];
    // Without a marker a message goes out once the held bytes reach SerialRxLimit. The last chunk
    // read may carry it past the limit, but never to twice the limit.
    EXPECT_GE(Part.size(), SerialRxLimit);
    EXPECT_LT(Part.size(), 2 * SerialRxLimit);
    Got += Part;
    ++Messages;
    // A remainder below the limit is not sent on its own; waiting for it here would time out. The
    // marker written after the loop flushes it.
    if (Long.size() - Got.size() < SerialRxLimit) break;
  }
  Writer.join();
  Device.WriteMaster("\r\n");
  Got += Next()["data"]["data"].get<std::string>();
  EXPECT_EQ(Got, Long + "\r\n");
  EXPECT_GE(Messages, 2);
}

TEST_F(SerialSession, CloseEndsTheSessionWithoutWriting) {
  TListedPty Device(Rig);
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  // Only the close member is ignored for its wrong type; the data in the same command is still
  // written.
  Command({{"close", "yes"}, {"data", "a"}});  // not a Boolean: ignored
  EXPECT_EQ(Device.ReadMaster(1, 5s), "a");
  // A real close wins over data in the same command: the last message comes, and the "x" must not
  // show up on the device.
  Command({{"close", true}, {"data", "x"}});
  EXPECT_TRUE(Next().value("last", false));
  EXPECT_EQ(Device.ReadMaster(1, 300ms), "");
  // The identifier is free again: a new session opens under it.
  Command(Session(Device.SlavePath()));
  ExpectOpen();
}

TEST_F(SerialSession, InvalidParametersEndTheConnection) {
  TListedPty Device(Rig);
  const json Valid = Session(Device.SlavePath());
  // Each case changes one member of an otherwise valid request, so the ending can only be due to
  // that member. The fractions guard against silent truncation: 9600.5 cut to 9600 and 0.5 cut to
  // 0 would both be valid.
  const std::vector<std::pair<const char*, json>> Changes = {
      {"data_bits", 4},
      {"parity", 5},
      {"stop_bits", 3},
      {"flow_control", 4},
      {"data_bits", -1},
      {"baud_rate", "9600"},
      {"baud_rate", 0},
      {"port", ""},
      {"parity", nullptr},
      // A fraction is of another type: as if the member were missing.
      {"baud_rate", 9600.5},
      {"data_bits", 0.5},
  };
  for (const auto& [Key, Value] : Changes) {
    SCOPED_TRACE(std::string(Key) + "=" + Value.dump());
    // A fresh connection for each case, because every case is expected to end the one it uses.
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
  // The same id serves all four ports, which works only because each refusal finishes its session
  // with a last message.
  for (const std::string Port : {"/dev/null", "/etc/passwd", "/dev/../etc/passwd", ".."}) {
    SCOPED_TRACE(Port);
    const auto Began = std::chrono::steady_clock::now();
    Command(Session(Port));
    ExpectRefused("Could not open the port " + Port + ". Not a serial device");
    // Answering within a second separates this from a missing device, which is tried again until
    // the open timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - Began, 1s);
  }
  EXPECT_NE(Rig.Log.All().find("Not a serial device"), std::string::npos);
}

TEST_F(SerialSession, WaitsForADeviceThatAppearsWhileOtherPagesAreServed) {
  // The process id keeps the name apart from that of another test run on the same machine.
  const std::string Name = "ttyZelvioTest" + std::to_string(getpid());
  const std::string Link = "/dev/" + Name;
  if (access("/dev", W_OK) != 0) GTEST_SKIP() << "/dev is not writable: no device can appear";
  TListedPty Device(Rig);
  Command(Session(Name));
  const auto Began = std::chrono::steady_clock::now();

  TWsTestClient Other;
  Open(Other);
  Send(Other, "p", "ping", json::object());
  EXPECT_FALSE(Next(Other, "p", 1s).is_null());  // answered while the session waits
  // Measured from before the second page connects, so its handshake, greeting and ping together
  // must fit in a second while the first session is still waiting for its port.
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 1s);

  std::this_thread::sleep_until(Began + 2s);
  // The link leads to a listed pseudo-terminal, so the waiting session may open it. It was made
  // two seconds after the request, so only a repeated attempt can find it.
  std::filesystem::create_symlink(Device.SlavePath(), Link);
  ExpectOpen();
  // The link is needed only for opening. The data that follows shows that the session goes on over
  // the device it already holds.
  std::filesystem::remove(Link);
  Device.WriteMaster("ok\r\n");
  EXPECT_EQ(Next()["data"]["data"], "ok\r\n");
}

TEST_F(SerialSession, GivesUpAfterTheOpenTimeoutOrWhenClosed) {
  SetOpenTimeout(300ms);
  Command(Session("ttyZelvioAbsent"));
  ExpectRefused("Could not open the port ttyZelvioAbsent. Timeout");

  // A limit this long means that an end within the second allowed below must come from the close
  // command, not from the timeout.
  SetOpenTimeout(60s);
  Command(Session("ttyZelvioAbsent"));
  // Gives the session time to begin waiting, so that the close meets a pending open.
  std::this_thread::sleep_for(200ms);
  const auto Began = std::chrono::steady_clock::now();
  Command({{"close", true}});
  EXPECT_TRUE(Next().value("last", false));
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 1s);
}

TEST_F(SerialSession, ConnectionEndingStopsSessions) {
  TListedPty Device(Rig);
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  Command(Session("ttyZelvioAbsent") /* same id: a command, ignored */);
  // Leaves one session open and one still waiting for its port, so dropping the connection has to
  // end both kinds.
  Send(Page, "s2", "serial", Session("ttyZelvioAbsent"));
  Page.Drop();
  // The handlers are released with the connection: joined, port closed.
  const auto Deadline = std::chrono::steady_clock::now() + 5s;
  while (Rig.ConnectionCount() != 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Rig.ConnectionCount(), 0u);
}

TEST(SerialDataReply, TextStaysTextAndEverythingElseIsBase64) {
  const std::vector<std::pair<std::string, json>> Cases = {
      {"plain\r\n", {{"data", "plain\r\n"}}},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {{"data", "é€😀"}}},
      {std::string("a\0b", 3), {{"data", std::string("a\0b", 3)}}},
      {"\xc3", {{"data", "ww=="}, {"encoding", "base64"}}},                  // cut in a character
      {"\xc0\xaf", {{"data", "wK8="}, {"encoding", "base64"}}},              // overlong "/"
      {"\xed\xa0\x80", {{"data", "7aCA"}, {"encoding", "base64"}}},          // a surrogate
      {"\xf4\x90\x80\x80", {{"data", "9JCAgA=="}, {"encoding", "base64"}}},  // past U+10FFFF
  };
  // Going through dump() also proves that each reply can be sent: the JSON library throws when
  // asked to write a string that is not valid UTF-8.
  for (const auto& [Bytes, Reply] : Cases)
    EXPECT_EQ(json::parse(SerialDataReply(Bytes).dump()), Reply);
}

// Pseudo-terminals answer the modem-line calls with ENOTTY, so the rules for
// the control lines are checked against this stand-in of a port's line
// operations (it opens anything and never receives).
class TLinePort : public TSerialPort {
 public:
  // Shared between the test and the port the service owns, so it can still be read after the
  // session has destroyed its port. Lock guards both fields, because the two sides run on
  // different threads.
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
    // Waits the full time like a silent line; returning at once would let a caller that reads in a
    // loop spin.
    std::this_thread::sleep_for(Wait);
    return 0;
  }
  int Handle() const override { return -1; }
  size_t ReadSome(void*, size_t) override { return 0; }
  // Takes everything offered, so no data is left over for a later attempt. Write does the locking;
  // taking the lock here as well would deadlock.
  size_t WriteSome(const void* Data, size_t Size) override {
    Write(Data, Size, nullptr, std::nullopt);
    return Size;
  }
  bool SetRTS(bool On) override { return Add(On ? "rts on" : "rts off"); }
  bool SetDTR(bool On) override { return Add(On ? "dtr on" : "dtr off"); }
  bool CTS() override { return Add("cts"); }
  // Add returns true, so DSR reads as off while CTS reads as on. The different answers reveal a
  // mix-up of the two lines.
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
  // The member's type decides, not its truth: "dsr": false still asks for the line, while "rts": 1
  // is no Boolean and causes no call, though the data beside it is written. With flow control 2 or
  // 3 no line is touched. In the combined case the calls come in the order rts, cts, dtr, dsr,
  // which is the handler's own, as the JSON library sorts members by name.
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
  Rig.OnMain([&] {
    Rig.Devices().PortFactory = [Record] { return std::make_unique<TLinePort>(Record); };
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
    // Reads up to the ping's last message, so nothing of it is left to be taken for the answer to
    // the next case's ping, which has the same id.
    for (json M = Next(Page, "p"); !M.is_null() && !M.value("last", false); M = Next(Page, "p")) {
    }
    // Writing may finish after the ping is answered, so this polls for up to 200 times 10 ms, or
    // two seconds. Cases that write nothing leave in the first round.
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
  Rig.OnMain([&] { Rig.Devices().PortFactory = nullptr; });
}

// The threads of this process.
size_t ThreadCount() {
  size_t N = 0;
  // Linux keeps one directory per thread here. The service runs inside the test process, so its
  // threads are counted too.
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator("/proc/self/task")) ++N;
  return N;
}

// How long a ping of P takes to be answered.
std::chrono::microseconds PingTime(TWsTestClient& P, const std::string& Id) {
  const auto Began = std::chrono::steady_clock::now();
  P.SendText(json{{"id", Id}, {"type", "ping"}}.dump());
  for (;;) {
    const json M = [&] {
      const auto R = P.Read(10s);
      return R.Kind == TWsKind::wkText ? json::parse(R.Data) : json(nullptr);
    }();
    // No text message within ten seconds is reported as ten seconds, which fails the callers'
    // one-second limits without a separate error path.
    if (M.is_null()) return 10s;
    // Stops at the first message with this id. Later ones stay unread and are skipped by the next
    // call, which is why each call needs an id of its own.
    if (M.value("id", "") == Id) break;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               Began);
}

TEST_F(SerialSession, ThousandsOfSessionsShareOneThreadAndEndQuickly) {
  constexpr int Sessions = 3000;
  // Beyond the default bound of sessions a page may hold, for this test.
  Rig.OnMain([&] { Rig.PageBounds().SerialSessions = Sessions; });
  Page.Drop();
  Open(Page);
  TWsTestClient Other;
  Open(Other);
  // Whatever a first ping sets in motion is done before the threads are counted, so it is not
  // charged to the sessions.
  PingTime(Other, "warm");
  const size_t ThreadsBefore = ThreadCount();
  // Ports that are not there: every session keeps trying to open its own.
  for (int I = 0; I < Sessions; ++I)
    Send(Page, "many" + std::to_string(I), "serial",
         Session("ttyZelvioAbsent" + std::to_string(I)));
  size_t Channels = 0;
  // Up to 600 rounds of 50 ms, or 30 seconds, for all sessions to be registered. The count is read
  // on the service's main thread, which owns the loop's state in these tests.
  for (int Try = 0; Try < 600 && Channels < Sessions; ++Try) {
    Rig.OnMain([&] { Channels = Rig.Devices().SerialLoop->Channels(); });
    if (Channels < Sessions) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(Channels, static_cast<size_t>(Sessions));
  const size_t ThreadsDuring = ThreadCount();
  std::chrono::microseconds Worst{0};
  for (int I = 0; I < 5; ++I) {
    Worst = std::max(Worst, PingTime(Other, "p" + std::to_string(I)));
    std::this_thread::sleep_for(100ms);
  }
  RecordProperty("ping_us_with_3000_sessions", static_cast<int>(Worst.count()));
  std::printf("threads %zu -> %zu, another page's worst ping %.2f ms\n", ThreadsBefore,
              ThreadsDuring, static_cast<double>(Worst.count()) / 1000);
  // One thread per session would add 3000; the small allowance covers helpers unrelated to the
  // number of sessions.
  EXPECT_LE(ThreadsDuring, ThreadsBefore + 4);
  EXPECT_LT(Worst, 1000ms);

  // The page goes: every session is released, and the service goes on.
  const auto Began = std::chrono::steady_clock::now();
  Page.Drop();
  // The 20 seconds only keep a hang from blocking the test run. The real limit is the three
  // seconds checked below.
  while (Channels > 0 && std::chrono::steady_clock::now() - Began < 20s) {
    Rig.OnMain([&] { Channels = Rig.Devices().SerialLoop->Channels(); });
    std::this_thread::sleep_for(5ms);
  }
  const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - Began);
  std::printf("%d sessions released in %lld ms\n", Sessions, static_cast<long long>(Took.count()));
  RecordProperty("release_ms_of_3000_sessions", static_cast<int>(Took.count()));
  EXPECT_EQ(Channels, 0u);
  EXPECT_LT(Took, 3s);
  EXPECT_LT(PingTime(Other, "after"), 1000ms);
  EXPECT_EQ(Rig.ConnectionCount(), 1u);
}

TEST_F(SerialSession, ADeviceThatTakesNothingGetsAClearErrorAndNothingAcceptedIsLost) {
  TListedPty Device(Rig);
  // Room for 16 pieces of 16 KiB. The 100 pieces sent below make 1600 KiB, so even with what the
  // terminal itself buffers, some must be refused.
  Rig.OnMain([&] { Rig.Devices().SerialWriteLimit = 256 * 1024; });
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  // Nobody reads the device: the line fills, then the session's queue.
  constexpr int Pieces = 100;
  const size_t Piece = 16 * 1024;
  for (int I = 0; I < Pieces; ++I)
    Command({{"data", std::string(Piece, static_cast<char>('a' + I % 26))}});
  // Marks the end of the errors: the loop below counts those that arrive before the ping's reply.
  Send(Page, "p", "ping", json::object());
  std::vector<bool> Refused(Pieces, false);
  int Errors = 0;
  for (;;) {
    const auto M = Page.Read(10s);
    ASSERT_EQ(M.Kind, TWsKind::wkText);
    const json J = json::parse(M.Data);
    if (J.value("id", "") == "p") break;
    ASSERT_EQ(J.value("type", ""), "error") << J;
    const std::string Text = J.value("data", "");
    EXPECT_EQ(Text.rfind("Could not write to the port " + Device.SlavePath() +
                             ": the device does not take data (",
                         0),
              0u)
        << Text;
    ++Errors;
  }
  EXPECT_GT(Errors, 0);
  EXPECT_LT(Errors, Pieces);
  // Once the device reads, everything accepted arrives, in order.
  const size_t Expected = static_cast<size_t>(Pieces - Errors) * Piece;
  const std::string Got = Device.ReadMaster(Expected, 10s);
  EXPECT_EQ(Got.size(), Expected);
  EXPECT_EQ(Device.ReadMaster(1, 200ms), "");
  // The queue has room again.
  Command({{"data", "more"}});
  EXPECT_EQ(Device.ReadMaster(4, 5s), "more");
}

TEST_F(SerialSession, WhatIsSentBeforeOpenIsCarriedOutAfterItOrRefusedOneByOne) {
  if (access("/dev", W_OK) != 0) GTEST_SKIP() << "/dev is not writable: no device can appear";
  const std::string Name = "ttyZelvioEarly" + std::to_string(getpid());
  TListedPty Device(Rig);
  Command(Session(Name));
  // The query sits between two writes so that all three have to be kept while the port is absent.
  // After the open, the query is answered and both texts arrive joined in the order they were
  // sent.
  Command({{"data", "one "}});
  Command({{"cts", true}});
  Command({{"data", "two"}});
  // Handled, while the port is not there yet.
  Send(Page, "p", "ping", json::object());
  EXPECT_FALSE(Next(Page, "p").is_null());
  std::filesystem::create_symlink(Device.SlavePath(), "/dev/" + Name);
  ExpectOpen();
  std::filesystem::remove("/dev/" + Name);
  // A pseudo-terminal has no modem lines: CTS reads as off.
  EXPECT_EQ(Next()["data"], json({{"cts", false}}));
  EXPECT_EQ(Device.ReadMaster(7, 5s), "one two");

  // A port that never opens: each kept message is answered, then the
  // failure and the last message.
  SetOpenTimeout(300ms);
  Send(Page, "s2", "serial", Session("ttyZelvioAbsent"));
  Send(Page, "s2", "serial", {{"data", "lost"}});
  Send(Page, "s2", "serial", {{"dsr", true}});
  // One error for each of the two kept messages, ahead of the message about the port itself, so
  // the page can tell which requests were not carried out.
  for (int I = 0; I < 2; ++I) {
    const json E = Next(Page, "s2");
    EXPECT_EQ(E.value("type", ""), "error") << E;
    EXPECT_EQ(E.value("data", ""), "Not carried out: the port ttyZelvioAbsent did not open");
  }
  const json Failure = Next(Page, "s2");
  EXPECT_EQ(Failure.value("data", ""), "Could not open the port ttyZelvioAbsent. Timeout");
  EXPECT_TRUE(Next(Page, "s2").value("last", false));
}

TEST_F(SerialSession, OnlySerialHardwareOrListedDevicesAreOpened) {
  TPty Shell;  // the person's own terminal: never listed
  TListedPty Listed(Rig);
  // Placed below /dev on purpose: a path elsewhere, such as /tmp/ttyUSB0, yields no device path at
  // all, so what these two really are would not be tested.
  const std::string Fifo = "/dev/shm/zelvio-fifo-" + std::to_string(getpid());
  const std::string Link = "/dev/shm/zelvio-link-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(Shell.SlavePath(), Link);
  int N = 0;
  for (const std::string& Port : {Shell.SlavePath(), std::string("/dev/tty"), std::string("tty"),
                                  std::string("console"), std::string("tty1"), Fifo, Link}) {
    SCOPED_TRACE(Port);
    const std::string Id = "refused" + std::to_string(N++);
    Send(Page, Id, "serial", Session(Port));
    const json E = Next(Page, Id);
    EXPECT_EQ(E.value("data", ""), "Could not open the port " + Port + ". Not a serial device");
    EXPECT_TRUE(Next(Page, Id).value("last", false));
  }
  std::filesystem::remove(Link);
  unlink(Fifo.c_str());
  // Being refused must also mean being left alone: not a byte may have reached the unlisted
  // terminal.
  EXPECT_EQ(Shell.ReadMaster(1, 100ms), "");

  // The list names the listed terminal, never the others.
  Send(Page, "list", "serial_ports_list", json::object());
  const json List = Next(Page, "list")["data"]["result"];
  EXPECT_NE(std::find(List.begin(), List.end(), Listed.SlavePath()), List.end()) << List;
  EXPECT_EQ(std::find(List.begin(), List.end(), Shell.SlavePath()), List.end()) << List;

  Command(Session(Listed.SlavePath()));
  ExpectOpen();
}

TEST_F(SerialSession, Base64DataReachesTheDeviceByteForByte) {
  TListedPty Device(Rig);
  Command(Session(Device.SlavePath()));
  ExpectOpen();
  // Twelve characters with two of padding make seven bytes, among them a zero, a line end and
  // values above 0x7f, none of which may be changed on the way.
  Command({{"data", "/wABDQqA/w=="}, {"encoding", "base64"}});
  EXPECT_EQ(Device.ReadMaster(7, 5s), std::string("\xff\x00\x01\r\n\x80\xff", 7));
  // The same characters would decode to the single byte 0xff; without the encoding member all four
  // are written as they stand.
  Command({{"data", "/w=="}});  // no encoding: text, as it is
  EXPECT_EQ(Device.ReadMaster(4, 5s), "/w==");
  Command({{"data", "not base64!"}, {"encoding", "base64"}});
  const json E = Next();
  EXPECT_EQ(E.value("data", ""),
            "Could not write to the port " + Device.SlavePath() + ": the data is not valid base64");
  EXPECT_EQ(Device.ReadMaster(1, 200ms), "");
}

TEST(Base64, DecodesWhatBrowsersEncode) {
  // Padding may be left out entirely, as in "/w", but not by half, as in "ab=". Line breaks are
  // skipped. A lone "a" is refused because one character carries six bits, less than a byte.
  const std::vector<std::pair<std::string, std::optional<std::string>>> Cases = {
      {"", std::string()},
      {"/w==", std::string("\xff")},
      {"/w", std::string("\xff")},
      {"AAEC", std::string("\0\1\2", 3)},
      {"aGVs\r\nbG8=", std::string("hello")},
      {"a", std::nullopt},
      {"ab=c", std::nullopt},
      {"ab=", std::nullopt},
      {"a*bc", std::nullopt},
  };
  for (const auto& [Text, Bytes] : Cases) {
    std::string Out;
    EXPECT_EQ(DecodeBase64(Text, Out), Bytes.has_value()) << Text;
    if (Bytes) {
      EXPECT_EQ(Out, *Bytes) << Text;
    }
  }
}

// A device that exists but refuses its settings for a while (an adapter
// being plugged in): a pseudo-terminal cannot refuse them, so a stand-in
// does, with the system's reason.
class TRefusingPort : public TSerialPort {
 public:
  explicit TRefusingPort(int Refusals) : Refusals(Refusals) {}
  void Open(const std::string&, const TSerialSettings&) override {
    // The count belongs to this object: with 3, three calls throw and the fourth opens. A session
    // must therefore keep trying with the port it was given, since a new one from the factory
    // would start again at three.
    if (Refusals-- > 0) throw ESerialPort("Input/output error", EIO, true);
    IsOpened = true;
  }
  bool IsOpen() const override { return IsOpened; }
  void Close(bool) override { IsOpened = false; }
  void Write(const void*, size_t, const std::atomic<bool>*,
             std::optional<std::chrono::milliseconds>) override {}
  void Drain(const std::atomic<bool>*) override {}
  size_t Read(void*, size_t, std::chrono::milliseconds) override { return 0; }
  int Handle() const override { return -1; }
  size_t ReadSome(void*, size_t) override { return 0; }
  size_t WriteSome(const void*, size_t Size) override { return Size; }
  bool SetRTS(bool) override { return false; }
  bool SetDTR(bool) override { return false; }
  bool CTS() override { return false; }
  bool DSR() override { return false; }

 private:
  std::atomic<int> Refusals;
  bool IsOpened = false;
};

TEST_F(SerialSession, ADeviceRefusingItsSettingsIsTriedAgainAndItsReasonReported) {
  Rig.OnMain(
      [&] { Rig.Devices().PortFactory = [] { return std::make_unique<TRefusingPort>(3); }; });
  Command(Session("ttyUSB7"));
  ExpectOpen();  // after three refusals
  SetOpenTimeout(300ms);
  // A thousand refusals outlast the 300 ms limit set above, so this session ends by timeout. It
  // needs the id s2 because s1 is still open.
  Rig.OnMain(
      [&] { Rig.Devices().PortFactory = [] { return std::make_unique<TRefusingPort>(1000); }; });
  Send(Page, "s2", "serial", Session("ttyUSB7"));
  const json E = Next(Page, "s2");
  // The reason of the refusals follows the word Timeout. For a port that never existed, the
  // message ends at that word.
  EXPECT_EQ(E.value("data", ""), "Could not open the port ttyUSB7. Timeout: Input/output error");
  EXPECT_TRUE(Next(Page, "s2").value("last", false));
  Rig.OnMain([&] { Rig.Devices().PortFactory = nullptr; });
}

}  // namespace
