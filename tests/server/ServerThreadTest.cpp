#include "server/ServerThread.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/KorUtils.h"
#include "server/SiteLists.h"
#include "server/TlsContext.h"
#include "support/ChildProcess.h"
#include "support/MainLoopThread.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace std::chrono_literals;
using test::TWsKind;
using test::TWsTestClient;

namespace {

// What a listener reported, for the tests to wait on.
struct TRecorder {
  // Guards the vectors below. A test that reads them outside WaitFor takes it first, since
  // handlers may still be adding.
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TServerState> States;
  std::vector<std::string> Errors, Origins, Texts, Binaries;

  template <class Pred>
  bool WaitFor(Pred P, std::chrono::milliseconds Timeout = 10s) {
    // Polls too: connection counts change without an event.
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    std::unique_lock G(Lock);
    while (!P()) {
      if (std::chrono::steady_clock::now() >= Deadline) return false;
      Changed.wait_for(G, 5ms);
    }
    return true;
  }
  // Notifies under the lock: a waiter that sees the change may end the
  // recorder as soon as it has the lock again.
  template <class F>
  void Add(F Change) {
    std::lock_guard G(Lock);
    Change();
    Changed.notify_all();
  }
  void Attach(THTTPSServerListeningThread& Server) {
    Server.OnServerState = [this](TServerState S) { Add([&] { States.push_back(S); }); };
    Server.OnServerError = [this](const std::string& E) { Add([&] { Errors.push_back(E); }); };
  }
};

// Records its release and the thread it happened on.
struct TClientProbe : TConnectionClient {
  // Both pointers lead to locals of the test, which have to outlive the connection that holds this
  // probe.
  std::atomic<int>* Ended;
  std::thread::id* Where;
  TClientProbe(std::atomic<int>* E, std::thread::id* W) : Ended(E), Where(W) {}
  void ConnectionEnded() override {
    *Where = std::this_thread::get_id();
    // Counted after the thread id is stored: a test that has seen the atomic count go up can then
    // read Where without a lock.
    ++*Ended;
  }
};

// The buffer files in the service's private temporary folder.
std::vector<std::string> BufferFiles() {
  // The names are compared as whole lists, and a directory is listed in no fixed order, hence the
  // sort. It is a sort by text, so "tmpfile10" would come before "tmpfile2".
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(TempFolder()))
    if (E.path().filename().string().rfind("tmpfile", 0) == 0)
      Names.push_back(E.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

class ServerTest : public ::testing::Test {
 protected:
  test::TTempDir Tmp;
  test::TScopedEnv TmpEnv{"TMPDIR", Tmp.Path().c_str()};
  // Before the loop thread, which delivers the listener's events to it:
  // the thread is joined first.
  TRecorder Events;
  test::TMainLoopThread Loop;
  std::atomic<bool> AllowOrigin{true};
  std::unique_ptr<THTTPSServerListeningThread> Server;

  // Ends the listener while the other members its handlers use are still there.
  void TearDown() override { Server.reset(); }

  // A listener on a free port with every event recorded. Accepted
  // connections echo text messages back as "echo:<text>".
  // Configure runs before Start (events are copied to each connection).
  THTTPSServerListeningThread& StartServer(
      std::function<void(THTTPSServerListeningThread&)> Configure = {}) {
    // Port 0 asks the system for a free port, so tests running side by side do not collide; Port()
    // gives the number once the listener is running.
    Server = std::make_unique<THTTPSServerListeningThread>(0, Loop.Main());
    Server->CertStore = test::TestServerCertStore();
    Events.Attach(*Server);
    Server->OnCheckOrigin = [this](const std::string& Origin, TConnection& C, TCertificate&,
                                   TOriginDecision Decide) {
      Events.Add([&] { Events.Origins.push_back(Origin); });
      // A refused connection has its origin recorded but gets no text handler.
      if (!AllowOrigin) return Decide(false);
      C.OnTextMessage = [this, &C](const std::string& T) {
        Events.Add([&] { Events.Texts.push_back(T); });
        C.SendText("echo:" + T);
      };
      Decide(true);
    };
    Server->OnBinaryMessage = [this](TStream& S) {
      // The handler reads from where the stream stands, without a seek, so the message has to
      // arrive rewound.
      EXPECT_EQ(S.Position(), 0);
      std::string Bytes(static_cast<size_t>(S.Size()), '\0');
      S.ReadBuffer(Bytes.data(), Bytes.size());
      Events.Add([&] { Events.Binaries.push_back(Bytes); });
    };
    // Runs after the default handlers are set, so Configure can replace them or, as
    // WithClientProbe does, wrap the one already there.
    if (Configure) Configure(*Server);
    Server->Start();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a reference.
    EXPECT_TRUE(Events.WaitFor([&] { return Server->State() == TServerState::ssRunning; }));
    EXPECT_NE(Server->Port(), 0);
    return *Server;
  }
};

TEST_F(ServerTest, ASecondListenerOnABusyPortReportsTheFailureAndBindsOnceThePortIsFree) {
  StartServer();
  const uint16_t Port = Server->Port();
  TRecorder SecondEvents;  // outlives the listener that reports to it
  THTTPSServerListeningThread Second(Port, Loop.Main());
  Second.CertStore = test::TestServerCertStore();
  Second.BindRetryInterval = 50ms;
  SecondEvents.Attach(Second);
  Second.Start();
  ASSERT_TRUE(SecondEvents.WaitFor([&] { return !SecondEvents.Errors.empty(); }));
  // A few retries fail quietly meanwhile.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Second.State(), TServerState::ssWaitingForPort);
  Server.reset();
  ASSERT_TRUE(SecondEvents.WaitFor([&] { return Second.State() == TServerState::ssRunning; }));
  EXPECT_EQ(Second.Port(), Port);
  // The state event reaches the recorder through the main thread, a moment
  // after the state itself has changed.
  SecondEvents.WaitFor([&] { return SecondEvents.States.size() >= 2; });
  std::lock_guard G(SecondEvents.Lock);
  EXPECT_EQ(SecondEvents.Errors, std::vector<std::string>{"Failed to bind socket to the port"});
  EXPECT_EQ(SecondEvents.States,
            (std::vector<TServerState>{TServerState::ssWaitingForPort, TServerState::ssRunning}));
  TWsTestClient Client;
  EXPECT_EQ(Client.Connect(Port), 101);
}

TEST_F(ServerTest, OriginHeaderIsFoundWhateverItsLetterCaseAndTrimmed) {
  struct TCase {
    std::string Header;
    std::string Origin;
  };
  // The last row has a header whose name merely ends in "Origin". A search for the bare text
  // "Origin:" would stop there and report "nope".
  const TCase Cases[] = {
      {"Origin: https://a.example\r\n", "https://a.example"},
      {"origin: https://b.example\r\n", "https://b.example"},
      {"ORIGIN: \t  https://c.example  \t\r\n", "https://c.example"},
      {"X-Origin: nope\r\nOrigin: null\r\n", "null"},
  };
  StartServer();
  for (const auto& Case : Cases) {
    TWsTestClient Client;
    ASSERT_TRUE(Client.ConnectTls(Server->Port())) << Client.Error;
    EXPECT_EQ(Client.Upgrade(Case.Header), 101) << Case.Header;
    // The origin is recorded on another thread, so the 101 answer does not prove that it is there
    // yet. The list is emptied after each case; otherwise this wait would be satisfied by the case
    // before.
    ASSERT_TRUE(Events.WaitFor([&] { return !Events.Origins.empty(); }));
    std::lock_guard G(Events.Lock);
    EXPECT_EQ(Events.Origins.back(), Case.Origin);
    Events.Origins.clear();
  }
}

TEST_F(ServerTest, ARequestWithoutOriginIsClosedWithoutAnAnswer) {
  StartServer();
  TWsTestClient Client;
  ASSERT_TRUE(Client.ConnectTls(Server->Port())) << Client.Error;
  // Upgrade gives the HTTP status, and 0 stands for a connection that ended without one. The
  // origin handler must not have run either, so the list of origins stays empty.
  EXPECT_EQ(Client.Upgrade("X-Requested-With: test\r\n"), 0);
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
  std::lock_guard G(Events.Lock);
  EXPECT_TRUE(Events.Origins.empty());
}

// A plain GET of "/" with an Origin is a page asking whether the service
// runs: name and version for an allowed site, the name only for an unknown
// one, nothing for a blocked site or "null"; readable by that page. Any
// other plain request gets 400, and one without Origin no answer.
TEST_F(ServerTest, APlainGetOfTheRootTellsAsMuchAsThePagesSiteMayKnow) {
  StartServer([](THTTPSServerListeningThread& S) {
    S.OnProbePermission = [](const std::string& Origin) {
      return Origin == "https://a.example"   ? spAllowed
             : Origin == "https://b.example" ? spBlocked
                                             : spUnknown;
    };
  });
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
           TCase{"GET /status HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n\r\n",
                 400},
           TCase{"POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n"
                 "Content-Length: 0\r\n\r\n",
                 400},
           TCase{"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 0},
       }) {
    SCOPED_TRACE(C.Request);
    TWsTestClient Client;
    ASSERT_TRUE(Client.ConnectTls(Server->Port())) << Client.Error;
    EXPECT_EQ(Client.RawRequest(C.Request), C.Status);
    if (C.Status != 200) continue;
    EXPECT_EQ(nlohmann::json::parse(Client.ResponseBody),
              C.Version ? nlohmann::json({{"name", "Zelvio"}, {"version", VersionText()}})
                        : nlohmann::json({{"name", "Zelvio"}}));
    EXPECT_NE(Client.ResponseHeaders.find("Access-Control-Allow-Origin: https://"),
              std::string::npos)
        << Client.ResponseHeaders;
    EXPECT_NE(Client.ResponseHeaders.find("Content-Type: application/json\n"), std::string::npos);
    // The answer ends the connection.
    EXPECT_TRUE(Client.WaitForEnd());
  }
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
}

// 4403 and "Forbidden": a valid close status (403 is not one, and browsers
// would report the refusal as a network failure, 1006).
TEST_F(ServerTest, ARefusedOriginGetsClose4403ForbiddenAndNoMessage) {
  AllowOrigin = false;
  StartServer();
  TWsTestClient Client;
  // The upgrade still succeeds with 101. The refusal comes after it as a close frame, which can
  // carry a code and a reason.
  ASSERT_EQ(Client.Connect(Server->Port(), "https://evil.example"), 101);
  const auto M = Client.Read();
  ASSERT_EQ(M.Kind, TWsKind::wkClose);
  EXPECT_EQ(M.CloseCode, 4403);
  EXPECT_EQ(M.Data, "Forbidden");
  EXPECT_TRUE(Client.WaitForEnd());
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
  std::lock_guard G(Events.Lock);
  EXPECT_EQ(Events.Origins, std::vector<std::string>{"https://evil.example"});
}

TEST_F(ServerTest, TextMessagesReachTheHandlerAndEmptyOnesAreIgnored) {
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  // If the empty message reached the handler, the first reply read would be a bare "echo:" and the
  // comparison below would fail.
  Client.SendText("");
  Client.SendText("h\xC3\xA9llo");
  const auto M = Client.Read();
  EXPECT_EQ(M.Kind, TWsKind::wkText);
  EXPECT_EQ(M.Data, "echo:h\xC3\xA9llo");
  // A ping is answered by the library.
  Client.SendPing("p1");
  const auto Pong = Client.Read();
  EXPECT_EQ(Pong.Kind, TWsKind::wkPong);
  EXPECT_EQ(Pong.Data, "p1");
  std::lock_guard G(Events.Lock);
  EXPECT_EQ(Events.Texts, std::vector<std::string>{"h\xC3\xA9llo"});
}

TEST_F(ServerTest, BinaryMessagesAreDeliveredWholeOnceAfterTheFinalFragment) {
  struct TCase {
    std::string Name;
    size_t Size;
    // Sizes of the leading fragments; what remains goes into the final one. For 15 bytes, {5, 5}
    // gives 5, 5 and 5; for 9 bytes, {4, 5} leaves an empty final fragment.
    std::vector<size_t> Fragments;
  };
  const TCase Cases[] = {
      {"14 bytes", 14, {}},
      {"15 bytes", 15, {}},
      {"three fragments", 15, {5, 5}},
      {"empty final fragment", 9, {4, 5}},
      {"large, split across TLS records", 300000, {70000, 1, 100000}},
      {"3 MiB in one frame", 3u << 20, {}},
  };
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  for (const auto& Case : Cases) {
    std::string Bytes(Case.Size, '\0');
    // Since 7 is odd, the byte values repeat only after 256 positions, so bytes that are lost,
    // doubled or swapped show up. Adding the number of fragments makes the start differ between
    // some of the cases.
    for (size_t I = 0; I < Bytes.size(); ++I)
      Bytes[I] = static_cast<char>(I * 7 + Case.Fragments.size());
    // Forgets the states of the start and of the case before, so that the ssRunning awaited below
    // belongs to this message.
    Events.Add([&] { Events.States.clear(); });
    Client.SendBinary(Bytes, Case.Fragments);
    // Waits for the state and not for the message, because ssRunning is the last thing reported:
    // by then the list of states for this message is complete and can be counted.
    ASSERT_TRUE(Events.WaitFor([&] {
      return !Events.States.empty() && Events.States.back() == TServerState::ssRunning;
    })) << Case.Name;
    std::lock_guard G(Events.Lock);
    ASSERT_EQ(Events.Binaries.size(), 1u) << Case.Name;
    EXPECT_TRUE(Events.Binaries[0] == Bytes) << Case.Name;
    Events.Binaries.clear();
    // ssReceivingData for the first bytes, then at most once per MiB
    // (whatever the fragments), then ssRunning.
    const size_t Reports = Events.States.size() - 1;
    // With 300000 bytes both bounds give 1, so exactly one report is expected. With 3 MiB the
    // lower bound is 1 + 3145727 / 2097152 = 2 and the upper one is 1 + 3 = 4. The room between
    // them allows for bytes that arrive in pieces of varying size.
    EXPECT_GE(Reports, 1 + (Case.Size - 1) / (2 << 20)) << Case.Name;
    EXPECT_LE(Reports, 1 + Case.Size / (1 << 20)) << Case.Name;
    for (size_t I = 0; I < Reports; ++I)
      EXPECT_EQ(Events.States[I], TServerState::ssReceivingData) << Case.Name;
  }
  // The buffer is emptied after every message.
  for (const auto& Name : BufferFiles())
    EXPECT_EQ(std::filesystem::file_size(TempFolder() + Name), 0u);
}

TEST_F(ServerTest, AnEmptyBinaryMessageProducesNoEvent) {
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  Client.SendBinary("");
  Client.SendBinary("", {0, 0});
  // Messages of one connection are handled in order, so the echo of this text proves that the
  // empty ones before it have been dealt with. Without it the test could look too early and pass
  // for nothing.
  Client.SendText("after");
  ASSERT_EQ(Client.Read().Data, "echo:after");
  std::lock_guard G(Events.Lock);
  EXPECT_TRUE(Events.Binaries.empty());
  // Nothing was received: no "receiving" status, no buffer file.
  EXPECT_EQ(std::count(Events.States.begin(), Events.States.end(), TServerState::ssReceivingData),
            0);
  EXPECT_TRUE(BufferFiles().empty());
}

TEST_F(ServerTest, AMessageThatWouldReachTheLimitIsRefusedWith1009) {
  struct TCase {
    size_t Size;
    std::vector<size_t> Fragments;
    bool Delivered;
  };
  // The limit itself is still accepted: 1000 bytes pass and 1001 do not. In the last row each
  // fragment of 600 is below the limit and the sum of 1200 is not, so the size has to be counted
  // over the whole message.
  const TCase Cases[] = {
      {1000, {}, true},
      {1000, {600}, true},
      {1001, {}, false},
      {1200, {600}, false},
  };
  StartServer([](auto& S) { S.MaxMessageSize = 1000; });
  for (const auto& Case : Cases) {
    // Each case needs a new connection, because a refused message closes the one it came on.
    TWsTestClient Client;
    ASSERT_EQ(Client.Connect(Server->Port()), 101);
    Client.SendBinary(std::string(Case.Size, 'x'), Case.Fragments);
    if (Case.Delivered) {
      ASSERT_TRUE(Events.WaitFor([&] { return !Events.Binaries.empty(); })) << Case.Size;
      std::lock_guard G(Events.Lock);
      EXPECT_EQ(Events.Binaries[0].size(), Case.Size);
      Events.Binaries.clear();
    } else {
      const auto M = Client.Read();
      ASSERT_EQ(M.Kind, TWsKind::wkClose) << Case.Size;
      EXPECT_EQ(M.CloseCode, 1009);
      EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
      // The status does not stay at "receiving data" (its last change may
      // come a moment after the connection has gone).
      EXPECT_TRUE(Events.WaitFor([&] {
        // An empty list is fine too: a message refused before any byte was stored need not report
        // a state at all.
        return Events.States.empty() || Events.States.back() == TServerState::ssRunning;
      })) << static_cast<int>(Events.States.back());
      std::lock_guard G(Events.Lock);
      EXPECT_TRUE(Events.Binaries.empty());
    }
  }
}

TEST_F(ServerTest, BufferFilesAreCreatedAtTheFirstBinaryBytesAndDeletedAtTheEnd) {
  StartServer();
  TWsTestClient A, B;
  ASSERT_EQ(A.Connect(Server->Port()), 101);
  ASSERT_EQ(B.Connect(Server->Port()), 101);
  ASSERT_TRUE(Events.WaitFor([&] { return Events.Origins.size() == 2; }));
  // Accepted pages that sent no binary message cost no file.
  A.SendText("text only");
  ASSERT_EQ(A.Read().Data, "echo:text only");
  EXPECT_TRUE(BufferFiles().empty());
  // A folder of that name is in the way: the next free name is taken.
  std::filesystem::create_directory(TempFolder() + "tmpfile1");
  // The second client sends only after the first one's message has been delivered and cleared from
  // the record. Otherwise the wait for B could be satisfied by A's message.
  for (auto* Client : {&A, &B}) {
    Client->SendBinary("0123456789abcdef", {3});
    ASSERT_TRUE(Events.WaitFor([&] { return !Events.Binaries.empty(); }));
    Events.Add([&] { Events.Binaries.clear(); });
  }
  // The first name is the folder made above; the other two are the buffer files of A and B, kept
  // while their connections are open.
  EXPECT_EQ(BufferFiles(), (std::vector<std::string>{"tmpfile1", "tmpfile2", "tmpfile3"}));
  // None in the shared temporary folder.
  for (const auto& E : std::filesystem::directory_iterator(Tmp.Path()))
    EXPECT_EQ(E.path().filename().string().rfind("tmpfile", 0), std::string::npos);
  // One page closes properly and the other just drops its socket; both ways must delete the buffer
  // file. The folder remains, as it belongs to no connection.
  A.SendClose();
  EXPECT_EQ(A.Read().Kind, TWsKind::wkClose);
  B.Drop();
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
  EXPECT_EQ(BufferFiles(), std::vector<std::string>{"tmpfile1"});
}

// Wraps the fixture's origin check so that each accepted connection gets a
// probe as its client.
void WithClientProbe(THTTPSServerListeningThread& S, std::atomic<int>* Ended,
                     std::thread::id* Where) {
  // The capture copies the present handler before the assignment replaces it, so Check is the
  // fixture's handler and not this lambda calling itself.
  S.OnCheckOrigin = [Ended, Where, Check = S.OnCheckOrigin](const std::string& O, TConnection& C,
                                                            TCertificate& D,
                                                            TOriginDecision Decide) {
    // The client is handed over before the inner check decides, so a refused connection would have
    // a probe as well.
    C.SetClient(std::make_shared<TClientProbe>(Ended, Where));
    Check(O, C, D, std::move(Decide));
  };
}

TEST_F(ServerTest, APeerLeavingEndsTheConnectionAndReleasesItsClientOnTheMainThread) {
  std::thread::id MainId;
  // The id has to be read on the loop's own thread, so the lambda is run there.
  Loop.Main().Invoke([&] { MainId = std::this_thread::get_id(); });
  for (const bool Clean : {true, false}) {
    std::atomic<int> Ended{0};
    std::thread::id Where;
    StartServer([&](auto& S) { WithClientProbe(S, &Ended, &Where); });
    TWsTestClient Client;
    ASSERT_EQ(Client.Connect(Server->Port()), 101);
    // Without this wait, the later condition of no connections could be read before the connection
    // was ever counted.
    ASSERT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 1; }));
    if (Clean) {
      Client.SendClose();
      EXPECT_EQ(Client.Read().Kind, TWsKind::wkClose);
    } else {
      Client.Drop();
    }
    EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0 && Ended == 1; }))
        << Clean;
    EXPECT_EQ(Where, MainId);
    // The probe writes to this round's locals, so the listener goes before they do. The count must
    // still be 1 afterwards: shutting down releases nothing a second time.
    Server.reset();
    EXPECT_EQ(Ended, 1);
  }
}

TEST_F(ServerTest, AnErrorRaisedByAMessageHandlerEndsTheConnectionWithoutReply) {
  StartServer([](auto& S) {
    S.OnCheckOrigin = [](const std::string&, TConnection& C, TCertificate&,
                         TOriginDecision Decide) {
      C.OnTextMessage = [](const std::string&) { throw std::runtime_error("handler failed"); };
      Decide(true);
    };
  });
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  Client.SendText("{}");
  // wkEnded means that the stream just ended; a close frame would have been read as wkClose.
  EXPECT_EQ(Client.Read().Kind, TWsKind::wkEnded);
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
}

// Texts are read ahead while the main thread is held by "block"; "boom"
// fails its handler. Every message handled is recorded, binary ones as
// "bin:<size>".
class ReadAheadTest : public ServerTest {
 protected:
  // Set once by the test to let the main thread go. The shared future stays ready from then on, so
  // a later "block" would not wait.
  std::promise<void> Release;
  std::shared_future<void> Released = Release.get_future().share();

  void StartBlockingServer() {
    StartServer([this](auto& S) {
      S.OnCheckOrigin = [this](const std::string&, TConnection& C, TCertificate&,
                               TOriginDecision Decide) {
        C.OnTextMessage = [this, &C](const std::string& T) {
          // Recorded before the wait and the throw, so a text that blocks or fails still appears
          // in the list although "boom" gets no echo.
          Events.Add([&] { Events.Texts.push_back(T); });
          if (T == "block") Released.wait();
          if (T == "boom") throw std::runtime_error("handler failed");
          C.SendText("echo:" + T);
        };
        C.OnBinaryMessage = [this](TStream& M) {
          Events.Add([&] { Events.Texts.push_back("bin:" + std::to_string(M.Size())); });
        };
        Decide(true);
      };
    });
  }
};

TEST_F(ReadAheadTest, TextsReadAheadAreHandledInOrderAndABinaryMessageWaitsForThem) {
  StartBlockingServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  // Sent is both the list of texts to send and, with two entries added at the end, the expected
  // record: 1 + 150 + 1 texts, then the binary message and "after".
  std::vector<std::string> Sent = {"block"};
  // More than one batch's worth, and one message bigger than a batch's bytes.
  for (int I = 0; I < 150; ++I) Sent.push_back("t" + std::to_string(I));
  Sent.push_back(std::string(1500000, 'x'));
  // Released from aside: the sends below may wait for the server to read.
  std::thread Releaser([this] {
    std::this_thread::sleep_for(200ms);
    Release.set_value();
  });
  for (const auto& T : Sent) Client.SendText(T);
  Client.SendBinary(std::string(20, 'b'));
  Client.SendText("after");
  Releaser.join();
  // Replies come in the order of the messages. The binary message has no reply, so its place
  // between the long text and "after" is checked in the record.
  for (const auto& T : Sent) ASSERT_EQ(Client.Read().Data, "echo:" + T);
  EXPECT_EQ(Client.Read().Data, "echo:after");
  Sent.push_back("bin:20");
  Sent.push_back("after");
  std::lock_guard G(Events.Lock);
  // Compared with == so that a failure does not print the text of 1.5 million characters.
  EXPECT_TRUE(Events.Texts == Sent);
}

TEST_F(ReadAheadTest, AMessageThatEndsTheConnectionDropsTheRestOfItsBatch) {
  StartBlockingServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  for (const char* T : {"block", "a", "boom", "c", "d"}) Client.SendText(T);
  // Gives the server time to read the other texts while "block" holds the main thread, so that "c"
  // and "d" are already waiting when "boom" fails. They must be dropped and not handled.
  std::this_thread::sleep_for(100ms);
  Release.set_value();
  EXPECT_EQ(Client.Read().Data, "echo:block");
  EXPECT_EQ(Client.Read().Data, "echo:a");
  EXPECT_EQ(Client.Read().Kind, TWsKind::wkEnded);
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
  std::lock_guard G(Events.Lock);
  EXPECT_EQ(Events.Texts, (std::vector<std::string>{"block", "a", "boom"}));
}

TEST_F(ServerTest, OtherThreadsSendWhileAMessageIsHandledOnTheMainThread) {
  constexpr int Senders = 4, PerSender = 50;
  StartServer([&](auto& S) {
    S.OnCheckOrigin = [&](const std::string&, TConnection& C, TCertificate&,
                          TOriginDecision Decide) {
      // Sent before the decision, so it has to be the first message the client reads.
      C.SendText("greeting");
      C.OnTextMessage = [&C](const std::string&) {
        // The main thread waits for the workers, whose sends must go out
        // while the connection waits for this handler.
        std::vector<std::thread> Workers;
        for (int W = 0; W < Senders; ++W)
          Workers.emplace_back([&C, W] {
            for (int I = 0; I < PerSender; ++I) {
              // Each sender has its own letter and length: sender 0 sends 1000 times "a", sender 3
              // sends 31000 times "d". Odd rounds go out as text and even ones as binary.
              const std::string Body(1000 + W * 10000, static_cast<char>('a' + W));
              if (I % 2)
                C.SendText(Body);
              else
                C.SendBinary(Body);
            }
          });
        // The threads use C by reference, so they are joined before the handler returns. This also
        // puts "done" behind the 200 messages.
        for (auto& T : Workers) T.join();
        C.SendText("done");
      };
      Decide(true);
    };
  });
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  EXPECT_EQ(Client.Read().Data, "greeting");
  Client.SendText("go");
  std::map<char, int> Counts;
  for (int I = 0; I < Senders * PerSender; ++I) {
    const auto M = Client.Read();
    ASSERT_TRUE(M.Kind == TWsKind::wkText || M.Kind == TWsKind::wkBinary);
    ASSERT_FALSE(M.Data.empty());
    // The first letter gives the sender and so the length to expect: "c" is sender 2, with 21000
    // characters. A frame mixed from two senders would differ in length or in a letter.
    const int W = M.Data[0] - 'a';
    // Frames of different senders never interleave.
    EXPECT_EQ(M.Data, std::string(1000 + W * 10000, M.Data[0]));
    ++Counts[M.Data[0]];
  }
  EXPECT_EQ(Client.Read().Data, "done");
  for (int W = 0; W < Senders; ++W) EXPECT_EQ(Counts[static_cast<char>('a' + W)], PerSender);
}

TEST_F(ServerTest, DestroyingTheListenerWhileConnectionsWaitForABusyMainThreadDoesNotHang) {
  std::promise<void> Entered;
  std::atomic<bool> Release{false};
  std::atomic<int> Ended{0};
  std::thread::id Where;
  StartServer([&](auto& S) {
    S.OnCheckOrigin = [&](const std::string& O, TConnection& C, TCertificate&,
                          TOriginDecision Decide) {
      Events.Add([&] { Events.Origins.push_back(O); });
      C.SetClient(std::make_shared<TClientProbe>(&Ended, &Where));
      // Captures the test's locals by reference, which is why the test may not end before this
      // handler has returned.
      C.OnTextMessage = [&](const std::string& T) {
        if (T != "block") return;
        // Tells the test that the main thread is now held. Only then is B's message sent and the
        // listener destroyed.
        Entered.set_value();
        while (!Release) std::this_thread::sleep_for(1ms);
        // The connection has gone meanwhile: sending is dropped, no hang.
        C.SendText("too late");
      };
      Decide(true);
    };
  });
  TWsTestClient A, B;
  ASSERT_EQ(A.Connect(Server->Port()), 101);
  ASSERT_EQ(B.Connect(Server->Port()), 101);
  ASSERT_TRUE(Events.WaitFor([&] { return Events.Origins.size() == 2; }));
  A.SendText("block");
  Entered.get_future().wait();
  // B's message waits behind A's on the busy main thread.
  B.SendText("queued");
  std::this_thread::sleep_for(50ms);
  // Destroyed on another thread so that the wait can be limited to ten seconds; a hang then fails
  // the test and does not stop the whole program.
  auto Destroyed = std::async(std::launch::async, [&] { Server.reset(); });
  const bool Finished = Destroyed.wait_for(10s) == std::future_status::ready;
  // The main thread is freed before the result is checked. Had the destructor been waiting for it,
  // it could now finish and Destroyed.wait() would return.
  Release = true;
  EXPECT_TRUE(Finished);
  Destroyed.wait();
  // The blocked handler uses this test's locals: it must have returned
  // before they go.
  Loop.Main().Invoke([] {});
  EXPECT_TRUE(A.WaitForEnd());
  EXPECT_TRUE(B.WaitForEnd());
  // The clients' release was handed to the main thread, which runs it once free.
  EXPECT_TRUE(Events.WaitFor([&] { return Ended == 2; }));
}

TEST_F(ServerTest, AtShutdownTheClientIsReleasedOnTheConnectionsThread) {
  std::atomic<int> Ended{0};
  std::thread::id Where;
  StartServer([&](auto& S) { WithClientProbe(S, &Ended, &Where); });
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  // The upgrade is answered before the origin check, which hands over the client.
  ASSERT_TRUE(Events.WaitFor([&] { return Events.Origins.size() == 1; }));
  std::thread::id MainId;
  // Fetched before the Cancel below, which ends the hand-overs that this call depends on.
  Loop.Main().Invoke([&] { MainId = std::this_thread::get_id(); });
  // The program's order: cancel the hand-overs, then destroy the listener.
  Loop.Main().Cancel();
  Server.reset();
  // No waiting here: the release has to be complete when the destructor of the listener returns.
  // With the hand-overs cancelled it can run neither on the main thread nor, as the last check
  // shows, on the thread that destroys the listener.
  EXPECT_EQ(Ended, 1);
  EXPECT_NE(Where, MainId);
  EXPECT_NE(Where, std::this_thread::get_id());
}

TEST_F(ServerTest, TlsBelow12IsRefused) {
  StartServer();
  TWsTestClient Client;
  EXPECT_FALSE(Client.ConnectTls(Server->Port(), TLS1_1_VERSION));
  ASSERT_TRUE(Events.WaitFor([&] { return !Events.Errors.empty(); }));
  std::lock_guard G(Events.Lock);
  // Checks the beginning and the end of the line and leaves the code between them open, since the
  // number depends on the OpenSSL in use.
  EXPECT_EQ(Events.Errors[0].rfind("[ERROR] SSL Error. Code: ", 0), 0u) << Events.Errors[0];
  EXPECT_NE(Events.Errors[0].find(", IsFatal: true, Remote: false"), std::string::npos)
      << Events.Errors[0];
}

TEST_F(ServerTest, TLS12AndTLS13AreAccepted) {
  StartServer();
  // Each round names one protocol version, so a listener that took just one of the two would fail
  // the other round.
  for (const int Version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TWsTestClient Client;
    ASSERT_TRUE(Client.ConnectTls(Server->Port(), Version)) << Client.Error;
    EXPECT_EQ(Client.Upgrade("Origin: https://a.example\r\n"), 101);
  }
}

// TLS 1.2 offers only ECDHE key exchange with AEAD ciphers (forward
// secrecy; no static RSA, no CBC with SHA-1); a client that asks for
// anything else is refused.
TEST_F(ServerTest, OnlyEcdheWithAeadCiphersAreOffered) {
  // The list of ciphers is read from a context made the same way, without a connection; the
  // openssl runs below then check what the listener really negotiates.
  const auto Ctx = CreateServerTlsContext(test::TestServerCertStore());
  STACK_OF(SSL_CIPHER)* Ciphers = SSL_CTX_get_ciphers(Ctx->native_handle());
  ASSERT_GT(sk_SSL_CIPHER_num(Ciphers), 0);
  for (int I = 0; I < sk_SSL_CIPHER_num(Ciphers); ++I) {
    const SSL_CIPHER* C = sk_SSL_CIPHER_value(Ciphers, I);
    const int Kx = SSL_CIPHER_get_kx_nid(C);
    // OpenSSL reports NID_kx_any for the TLS 1.3 suites, whose names do not fix a key exchange.
    EXPECT_TRUE(Kx == NID_kx_ecdhe || Kx == NID_kx_any) << SSL_CIPHER_get_name(C);
    EXPECT_EQ(SSL_CIPHER_is_aead(C), 1) << SSL_CIPHER_get_name(C);
  }
  StartServer();
  const std::string Address = "127.0.0.1:" + std::to_string(Server->Port());
  // Each one breaks the rule in its own way: the first has static RSA and CBC with SHA-1, the
  // second is an AEAD cipher but with static RSA, the third has ECDHE but CBC with SHA-1.
  for (const char* Refused : {"AES128-SHA", "AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-SHA"}) {
    const auto R = test::RunToEnd(
        {"openssl", "s_client", "-connect", Address, "-tls1_2", "-cipher", Refused}, {});
    EXPECT_NE(R.ExitCode, 0) << Refused << ": " << R.Output;
  }
  // The counter-check: the same command without a cipher list succeeds, so the failures above come
  // from the ciphers and not from the tool or the address.
  const auto Ok = test::RunToEnd({"openssl", "s_client", "-connect", Address, "-tls1_2"}, {});
  EXPECT_EQ(Ok.ExitCode, 0) << Ok.Output;
}

// A replaced certificate serves every connection accepted afterwards.
TEST_F(ServerTest, AReplacedCertificateServesNewConnections) {
  StartServer();
  const std::string Address = "127.0.0.1:" + std::to_string(Server->Port());
  // Each call runs a new openssl process and so makes a new connection, which shows the
  // certificate served at that moment.
  auto Subject = [&] {
    return test::RunToEnd({"openssl", "s_client", "-connect", Address, "-brief"}, {}).Output;
  };
  EXPECT_NE(Subject().find("CN = localhost"), std::string::npos);
  TCertStore Swapped;
  Swapped.Add(test::MakeSelfSignedCertificate("swapped.test"));
  Server->ReplaceCertStore(Swapped);
  const std::string After = Subject();
  EXPECT_NE(After.find("CN = swapped.test"), std::string::npos) << After;
  // An empty store is refused by an exception, and the certificate in use has to survive it.
  EXPECT_THROW(Server->ReplaceCertStore(TCertStore()), ETlsContext);
  EXPECT_NE(Subject().find("CN = swapped.test"), std::string::npos)
      << "a refused store changes nothing";
}

TEST_F(ServerTest, AClientThatNeverFinishesTheHandshakeIsDropped) {
  StartServer([](auto& S) { S.HandshakeTimeout = 200ms; });
  // Connects at the TCP level and sends nothing, so the TLS handshake never begins.
  TWsTestClient Silent;
  ASSERT_TRUE(Silent.ConnectTcp(Server->Port()));
  // The connection has to be seen first: a count of 0 is also true before it is accepted, and the
  // next check would then prove nothing.
  ASSERT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 1; }));
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }, 5s));
  std::lock_guard G(Events.Lock);
  EXPECT_TRUE(Events.Errors.empty());
}

// --- Pages that misbehave, and many sockets -------------------------------

size_t CountEntries(const char* Dir) {
  // Counts threads in /proc/self/task and descriptors in /proc/self/fd. Listing the latter opens a
  // descriptor that is counted too; it is in both the earlier and the later figure, so the
  // difference is right.
  size_t N = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator(Dir)) ++N;
  return N;
}

// A plain TCP socket to 127.0.0.1:Port, or -1.
int ConnectRaw(uint16_t Port, const char* Address = "127.0.0.1") {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  inet_pton(AF_INET, Address, &To.sin_addr);
  // The connect blocks, so success means that the TCP connection stands. The caller then owns the
  // descriptor and has to close it.
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof(To)) != 0) {
    ::close(Fd);
    return -1;
  }
  return Fd;
}

// The limit of open files for the life of the object.
class TScopedFileLimit {
 public:
  explicit TScopedFileLimit(rlim_t Soft) {
    getrlimit(RLIMIT_NOFILE, &Saved);
    struct rlimit L = Saved;
    // A soft limit above the hard one would be rejected, so the smaller of the two is taken. The
    // hard limit stays as it was, which lets the destructor put the old soft limit back.
    L.rlim_cur = std::min(Soft, Saved.rlim_max);
    setrlimit(RLIMIT_NOFILE, &L);
  }
  ~TScopedFileLimit() { setrlimit(RLIMIT_NOFILE, &Saved); }

 private:
  struct rlimit Saved {};
};

TEST_F(ServerTest, APageThatNeverReadsIsDisconnectedWhileAnotherPageIsServed) {
  struct TCase {
    const char* Name;
    uint64_t QueueLimit;
    std::chrono::milliseconds Timeout;
    const char* Logged;
  };
  // Each row leaves one of the two limits within reach. The first has a queue of 1 MiB and a
  // time-out of 30 s; the second has a queue of 4 GiB, far more than the replies can fill, and a
  // time-out of 300 ms.
  const TCase Cases[] = {
      {"queue bound", 1u << 20, 30s, "MiB wait to be sent; the page is disconnected"},
      {"write time-out", 1ull << 32, 300ms, "nothing could be sent to it for"},
  };
  for (const auto& Case : Cases) {
    std::atomic<int> Ended{0};
    std::thread::id Where;
    Events.Add([&] { Events.Errors.clear(); });
    StartServer([&](auto& S) {
      S.SendQueueLimit = Case.QueueLimit;
      S.SendTimeout = Case.Timeout;
      S.OnCheckOrigin = [&](const std::string& Origin, TConnection& C, TCertificate&,
                            TOriginDecision Decide) {
        // The stalled page's dispatcher: released when it is disconnected.
        if (Origin == "https://stalled.example")
          C.SetClient(std::make_shared<TClientProbe>(&Ended, &Where));
        C.OnTextMessage = [&C](const std::string& T) {
          // A request of three letters yields 256 KiB, so 200 of them make 50 MiB, well above the
          // first row's queue and what socket buffers usually hold.
          C.SendText(T == "big" ? std::string(256 * 1024, 'r') : "pong:" + T);
        };
        Decide(true);
      };
    });
    TWsTestClient Stalled, Page;
    ASSERT_EQ(Stalled.Connect(Server->Port(), "https://stalled.example"), 101);
    ASSERT_EQ(Page.Connect(Server->Port()), 101);
    // 50 MB of replies that nobody reads; the sends fail once it is cut off.
    auto Flood = std::async(std::launch::async, [&] {
      // Once the server has cut the page off, its sends may throw; that is expected here and must
      // not come out of the future.
      try {
        for (int I = 0; I < 200; ++I) Stalled.SendText("big");
      } catch (const std::exception&) {
      }
    });
    // The other page is timed while the flood runs. If a stalled write held up the main thread,
    // these round trips would take as long as the stall.
    auto Slowest = 0ms;
    for (int I = 0; I < 20; ++I) {
      const auto Start = std::chrono::steady_clock::now();
      Page.SendText(std::to_string(I));
      const auto M = Page.Read(5s);
      ASSERT_EQ(M.Data, "pong:" + std::to_string(I)) << Case.Name;
      Slowest = std::max(Slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - Start));
    }
    std::printf("[ %s ] slowest ping beside a stalled page: %lld ms\n", Case.Name,
                static_cast<long long>(Slowest.count()));
    EXPECT_LT(Slowest, 2s) << Case.Name;
    // The 20 s allowed here are less than the 30 s time-out of the first row, so in that row the
    // queue bound has to be what ends the page.
    ASSERT_TRUE(Events.WaitFor([&] { return Ended == 1; }, 20s)) << Case.Name;
    Flood.wait();
    EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 1; })) << Case.Name;
    {
      std::lock_guard G(Events.Lock);
      // Exactly one line for the disconnected page, however many replies were still to be sent to
      // it.
      ASSERT_EQ(Events.Errors.size(), 1u) << Case.Name;
      EXPECT_NE(Events.Errors[0].find(Case.Logged), std::string::npos) << Events.Errors[0];
    }
    // The other page carries on.
    Page.SendText("after");
    EXPECT_EQ(Page.Read().Data, "pong:after") << Case.Name;
    // The probe and its counters belong to this round, so the listener goes before they do.
    Server.reset();
  }
}

TEST_F(ServerTest, IdleSocketsAndHalfOpenHandshakesCostNoThreadAndDoNotKeepAPageOut) {
  // Both ends of each connection live in this process, so 1200 sockets can need more than twice as
  // many descriptors.
  RaiseOpenFilesLimit();
  StartServer();
  // Counted once the listener runs, so that its own threads and descriptors belong to the starting
  // figure.
  const size_t Threads = CountEntries("/proc/self/task");
  const size_t Fds = CountEntries("/proc/self/fd");
  std::vector<int> Sockets;
  for (int I = 0; I < 1000; ++I) {
    const int Fd = ConnectRaw(Server->Port());
    ASSERT_GE(Fd, 0) << I;
    Sockets.push_back(Fd);
  }
  // The start of a TLS record announcing 512 bytes, which never come.
  for (int I = 0; I < 200; ++I) {
    const int Fd = ConnectRaw(Server->Port());
    ASSERT_GE(Fd, 0) << I;
    ASSERT_EQ(::write(Fd, "\x16\x03\x01\x02\x00", 5), 5);
    Sockets.push_back(Fd);
  }
  // Waits until the server holds as many connections as it takes at a time. The 1200 sockets
  // opened are more than that, so the page below arrives while the bound is reached.
  ASSERT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() >= 1024; }));
  TWsTestClient Page;
  ASSERT_EQ(Page.Connect(Server->Port()), 101);
  Page.SendText("ping");
  EXPECT_EQ(Page.Read().Data, "echo:ping");
  const size_t NowThreads = CountEntries("/proc/self/task");
  const size_t NowFds = CountEntries("/proc/self/fd");
  std::printf("[ 1200 idle sockets ] threads %zu -> %zu, descriptors %zu -> %zu, connections %zu\n",
              Threads, NowThreads, Fds, NowFds, Server->ConnectionCount());
  // One more thread is tolerated; a thread for each connection would add about a thousand.
  EXPECT_LE(NowThreads, Threads + 1);
  // The test's own 1,201 sockets, at most one descriptor a connection on the
  // server's side, and no more handshakes than the bound.
  EXPECT_LE(NowFds, Fds + 1201 + 1024 + 8);
  // The bound of 1024 plus the page that has been let in.
  EXPECT_LE(Server->ConnectionCount(), 1024u + 1);
  for (int Fd : Sockets) ::close(Fd);
}

TEST_F(ServerTest, OnlyTheLoopbackAddressesListenByDefault) {
  StartServer();
  std::string Address;
  ifaddrs* List = nullptr;
  ASSERT_EQ(getifaddrs(&List), 0);
  // Takes the first IPv4 address outside 127.x.x.x. An interface may have no address at all, so
  // the pointer is checked before its family is read.
  for (ifaddrs* I = List; I != nullptr && Address.empty(); I = I->ifa_next) {
    if (I->ifa_addr == nullptr || I->ifa_addr->sa_family != AF_INET) continue;
    char Text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(I->ifa_addr)->sin_addr, Text, sizeof(Text));
    if (std::string(Text).rfind("127.", 0) != 0) Address = Text;
  }
  // The list can go now, because Address holds a copy of the text.
  freeifaddrs(List);
  if (Address.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  EXPECT_EQ(ConnectRaw(Server->Port(), Address.c_str()), -1) << Address;
  // The counter-check: the same port answers on loopback, so the failure above is due to the
  // address.
  const int Loopback = ConnectRaw(Server->Port());
  EXPECT_GE(Loopback, 0);
  ::close(Loopback);
  Server.reset();
  // The setting opens it to the network.
  StartServer([](auto& S) { S.ListenOnNetwork = true; });
  const int Fd = ConnectRaw(Server->Port(), Address.c_str());
  EXPECT_GE(Fd, 0) << Address;
  ::close(Fd);
}

// Peak memory since the last reset (the kernel's high-water mark), in bytes.
uint64_t PeakMemoryAfterReset(bool Reset) {
  if (Reset) {
    // Writing 5 here makes the kernel restart its peak figure from the present use. The stream is
    // a temporary, so it is flushed and closed at the end of this statement, before the status is
    // read.
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  std::ifstream Status("/proc/self/status");
  std::string Line;
  // The figure follows the six characters of "VmHWM:" and is in kB: "VmHWM: 20480 kB" gives 20480
  // * 1024 = 20971520. stoull skips the blanks before the number and stops at the unit.
  while (std::getline(Status, Line))
    if (Line.rfind("VmHWM:", 0) == 0) return std::stoull(Line.substr(6)) * 1024;
  return 0;
}

TEST_F(ServerTest, ATextMessageAbove16MiBIsRefusedWith1009BeforeItIsAssembled) {
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  const uint64_t Before = PeakMemoryAfterReset(true);
  // The first argument is the opcode, 1 for text. The result is not checked because the server may
  // close the connection while the frame is still being sent; the accepted frame further down does
  // check it.
  Client.SendLargeFrame(1, 32u << 20, 'b');
  const auto M = Client.Read();
  ASSERT_EQ(M.Kind, TWsKind::wkClose);
  EXPECT_EQ(M.CloseCode, 1009);
  const uint64_t Growth = PeakMemoryAfterReset(false) - Before;
  std::printf("[ 32 MiB text ] peak memory grew by %llu MiB\n",
              static_cast<unsigned long long>(Growth >> 20));
  // At most the 16 MiB bound (and its last reallocation) was ever held,
  // where assembling the message takes 32 MiB and more.
  // (Under a sanitizer the allocator and its shadow memory make the figure
  // meaningless; the refusal itself is still checked.)
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(Growth, uint64_t{30} << 20);
#endif
  {
    std::lock_guard G(Events.Lock);
    EXPECT_TRUE(Events.Texts.empty());
  }
  // A message at the bound is still taken.
  TWsTestClient Next;
  ASSERT_EQ(Next.Connect(Server->Port()), 101);
  ASSERT_TRUE(Next.SendLargeFrame(1, 16u << 20, 'a'));
  // The 5 is the length of "echo:", so the reply has 16777216 + 5 = 16777221 characters.
  EXPECT_EQ(Next.Read().Data.size(), (16u << 20) + 5);
  std::lock_guard G(Events.Lock);
  ASSERT_FALSE(Events.Errors.empty());
  EXPECT_EQ(Events.Errors.front(), "A text message of more than 16 MiB was refused");
}

TEST_F(ServerTest, TheOriginDecisionMayComeLaterFromAnyThreadAndOnlyTheFirstCounts) {
  // Carries the decision function out of the handler, which returns without having called it.
  std::promise<TOriginDecision> Pending;
  StartServer([&](auto& S) {
    S.OnCheckOrigin = [&](const std::string&, TConnection& C, TCertificate&,
                          TOriginDecision Decide) {
      C.OnTextMessage = [this, &C](const std::string& T) {
        Events.Add([&] { Events.Texts.push_back(T); });
        C.SendText("echo:" + T);
      };
      C.SendText("greeting");
      Pending.set_value(std::move(Decide));
    };
  });
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  auto Decide = Pending.get_future().get();
  // Sent before the decision: read only after it.
  Client.SendText("early");
  const auto Greeting = Client.Read();
  EXPECT_EQ(Greeting.Data, "greeting");
  // Gives the early text time to arrive and be handled wrongly; without the pause the empty list
  // would prove little.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard G(Events.Lock);
    EXPECT_TRUE(Events.Texts.empty());
  }
  // Joined at once, so this decision is made before the opposite one below.
  std::thread([Decide] { Decide(true); }).join();
  // If the second decision counted, the connection would be refused and neither echo would come.
  Decide(false);
  EXPECT_EQ(Client.Read().Data, "echo:early");
  Client.SendText("later");
  EXPECT_EQ(Client.Read().Data, "echo:later");
}

TEST_F(ServerTest, BeyondTheCapANewPageIsRefusedAtOnceAndGetsInWhenOneCloses) {
  // Descriptors as a desktop session gives them; the site lists must stay
  // readable with every page held.
  TScopedFileLimit Limit(2048);
  test::TTempDir Data;
  test::TScopedEnv Xdg("XDG_DATA_HOME", Data.Path().c_str());
  ForceDirectories(GetDataFolder());
  // The one site used by this test is allowed, so GetSitePermission gives spAllowed as long as the
  // list can be read.
  test::WriteFile(GetDataFolder() + "allow_list", "page.example\r\n");
  std::atomic<int> NotAllowed{0};
  StartServer([&](auto& S) {
    S.OnCheckOrigin = [&](const std::string& O, TConnection& C, TCertificate&,
                          TOriginDecision Decide) {
      // Asked anew for each page while the number of open descriptors grows. A list that could not
      // be opened would not yield spAllowed, and the count checked at the end would rise.
      if (GetSitePermission(O) != spAllowed) ++NotAllowed;
      C.OnTextMessage = [&C](const std::string& T) { C.SendText("echo:" + T); };
      Decide(true);
    };
  });
  std::vector<std::unique_ptr<TWsTestClient>> Pages;
  for (int I = 0; I < 256; ++I) {
    Pages.push_back(std::make_unique<TWsTestClient>());
    ASSERT_EQ(Pages.back()->Connect(Server->Port(), "https://page.example"), 101) << I;
  }
  // The client has its 101 before the page is fully let in, so the count is awaited before the cap
  // is tried.
  ASSERT_TRUE(Events.WaitFor([&] { return Server->PageCount() == 256; }));
  TWsTestClient Over;
  // The page beyond the cap is upgraded as well and then closed with 1013, the WebSocket code for
  // "try again later".
  ASSERT_EQ(Over.Connect(Server->Port(), "https://page.example"), 101);
  const auto M = Over.Read();
  ASSERT_EQ(M.Kind, TWsKind::wkClose);
  EXPECT_EQ(M.CloseCode, 1013);
  ASSERT_TRUE(Events.WaitFor([&] { return !Events.Errors.empty(); }));
  {
    std::lock_guard G(Events.Lock);
    EXPECT_EQ(Events.Errors[0],
              "Too many open pages (256): a new page of https://page.example was refused");
  }
  Pages.front()->SendClose();
  EXPECT_EQ(Pages.front()->Read().Kind, TWsKind::wkClose);
  // The place is free only when the server has dropped the page; connecting earlier could be
  // refused again.
  ASSERT_TRUE(Events.WaitFor([&] { return Server->PageCount() == 255; }));
  TWsTestClient Next;
  ASSERT_EQ(Next.Connect(Server->Port(), "https://page.example"), 101);
  Next.SendText("in");
  EXPECT_EQ(Next.Read().Data, "echo:in");
  // A page opened before the refusal still works: the cap turns away the new page and leaves the
  // others alone.
  Pages.back()->SendText("still");
  EXPECT_EQ(Pages.back()->Read().Data, "echo:still");
  EXPECT_EQ(NotAllowed, 0);
}

}  // namespace

namespace {

// A refused site used to hold a page slot from the upgrade until its close
// handshake ended: 300 refused sockets that never answer kept every
// allowed page out. Now a slot is taken only once the origin is accepted,
// and a refused socket is closed after a short grace whether it answers or
// not.
TEST_F(ServerTest, RefusedSocketsThatNeverAnswerHoldNoSlotAndAreDroppedSoon) {
  TScopedFileLimit Limit(2048);
  StartServer([&](auto& S) {
    S.MaxPages = 4;
    S.OnCheckOrigin = [](const std::string& O, TConnection& C, TCertificate&,
                         TOriginDecision Decide) {
      if (O == "https://blocked.example") return Decide(false);
      C.OnTextMessage = [&C](const std::string& T) { C.SendText("echo:" + T); };
      Decide(true);
    };
  });
  std::vector<std::unique_ptr<TWsTestClient>> Refused;
  for (int I = 0; I < 300; ++I) {
    Refused.push_back(std::make_unique<TWsTestClient>());
    ASSERT_EQ(Refused.back()->Connect(Server->Port(), "https://blocked.example"), 101) << I;
  }
  // They never read their close frame; an allowed page is served at once.
  TWsTestClient Page;
  ASSERT_EQ(Page.Connect(Server->Port(), "https://page.example"), 101);
  std::chrono::steady_clock::duration Slowest{};
  for (int I = 0; I < 50; ++I) {
    const auto Sent = std::chrono::steady_clock::now();
    Page.SendText("p" + std::to_string(I));
    ASSERT_EQ(Page.Read().Data, "echo:p" + std::to_string(I));
    Slowest = std::max(Slowest, std::chrono::steady_clock::now() - Sent);
  }
  std::printf("[ figure ] beside 300 refused sockets: slowest of 50 echoes %.1f ms\n",
              std::chrono::duration<double, std::milli>(Slowest).count());
  EXPECT_LT(Slowest, 1s);
  EXPECT_EQ(Server->PageCount(), 1u);
  // Each refused socket is closed after the grace, unanswered.
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 1; }, 5s))
      << Server->ConnectionCount();
  // The refusal itself still reached a page that reads it.
  const auto M = Refused.front()->Read();
  EXPECT_EQ(M.Kind, TWsKind::wkClose);
  EXPECT_EQ(M.CloseCode, 4403);
}

// Descriptors the server opens are never inherited by a program the
// service starts: the listening sockets and the accepted ones are
// close-on-exec.
TEST_F(ServerTest, ListeningAndAcceptedSocketsAreCloseOnExec) {
  StartServer();
  TWsTestClient Page;
  ASSERT_EQ(Page.Connect(Server->Port()), 101);
  Page.SendText("x");
  ASSERT_EQ(Page.Read().Data, "echo:x");
  int Found = 0;
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int Fd = std::stoi(E.path().filename().string());
    sockaddr_storage Address{};
    socklen_t Length = sizeof(Address);
    if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) continue;
    uint16_t Port = 0;
    if (Address.ss_family == AF_INET)
      Port = ntohs(reinterpret_cast<sockaddr_in*>(&Address)->sin_port);
    else if (Address.ss_family == AF_INET6)
      Port = ntohs(reinterpret_cast<sockaddr_in6*>(&Address)->sin6_port);
    // The server's own: bound to its port (the test's client has another).
    if (Port != Server->Port()) continue;
    ++Found;
    EXPECT_NE(fcntl(Fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << Fd;
  }
  // IPv4 listener, its accepted socket, and IPv6 where the machine has it.
  EXPECT_GE(Found, 2);
}

// The pages together may not queue more than the service's budget: the page
// with the most bytes waiting goes first, and a page that reads is served.
TEST_F(ServerTest, PastTheServicesSendBudgetThePageWithMostWaitingIsDisconnected) {
  StartServer([](auto& S) { S.SendQueueTotalLimit = uint64_t{16} << 20; });
  TWsTestClient Big, Small, Reader;
  ASSERT_EQ(Big.Connect(Server->Port()), 101);
  ASSERT_EQ(Small.Connect(Server->Port()), 101);
  ASSERT_EQ(Reader.Connect(Server->Port()), 101);
  const std::string Mib(1 << 20, 'b');
  // Neither reads its echoes; Big asks for more.
  for (int I = 0; I < 4; ++I) Small.SendText(Mib);
  int Sent = 0;
  for (; Sent < 64; ++Sent)
    if (!Big.SendLargeFrame(1, 1 << 20, 'B')) break;
  ASSERT_TRUE(Events.WaitFor([&] {
    for (const auto& E : Events.Errors)
      if (E.find("the page with the most is disconnected") != std::string::npos) return true;
    return false;
  }));
  Reader.SendText("still");
  EXPECT_EQ(Reader.Read().Data, "echo:still");
  // Big was the one: it ends; Small is still open.
  EXPECT_TRUE(Big.WaitForEnd(10s));
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 2; }));
}

}  // namespace
