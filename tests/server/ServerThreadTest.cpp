#include "server/ServerThread.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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
  template <class F>
  void Add(F Change) {
    {
      std::lock_guard G(Lock);
      Change();
    }
    Changed.notify_all();
  }
  void Attach(THTTPSServerListeningThread& Server) {
    Server.OnServerState = [this](TServerState S) { Add([&] { States.push_back(S); }); };
    Server.OnServerError = [this](const std::string& E) { Add([&] { Errors.push_back(E); }); };
  }
};

// Records its release and the thread it happened on.
struct TClientProbe : TConnectionClient {
  std::atomic<int>* Ended;
  std::thread::id* Where;
  TClientProbe(std::atomic<int>* E, std::thread::id* W) : Ended(E), Where(W) {}
  void ConnectionEnded() override {
    *Where = std::this_thread::get_id();
    ++*Ended;
  }
};

std::vector<std::string> BufferFiles(const std::string& Dir) {
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(Dir))
    if (E.path().filename().string().rfind("tmpfile", 0) == 0)
      Names.push_back(E.path().filename().string());
  return Names;
}

class ServerTest : public ::testing::Test {
 protected:
  test::TTempDir Tmp;
  test::TScopedEnv TmpEnv{"TMPDIR", Tmp.Path().c_str()};
  test::TMainLoopThread Loop;
  TRecorder Events;
  std::atomic<bool> AllowOrigin{true};
  std::unique_ptr<THTTPSServerListeningThread> Server;

  void TearDown() override { Server.reset(); }

  // A listener on a free port with every event recorded. Accepted
  // connections echo text messages back as "echo:<text>".
  // Configure runs before Start (events are copied to each connection).
  THTTPSServerListeningThread& StartServer(
      std::function<void(THTTPSServerListeningThread&)> Configure = {}) {
    Server = std::make_unique<THTTPSServerListeningThread>(0, Loop.Main());
    Server->CertStore = test::TestServerCertStore();
    Events.Attach(*Server);
    Server->OnCheckOrigin = [this](const std::string& Origin, TConnection& C, TCertificate&) {
      Events.Add([&] { Events.Origins.push_back(Origin); });
      if (!AllowOrigin) return false;
      C.OnTextMessage = [this, &C](const std::string& T) {
        Events.Add([&] { Events.Texts.push_back(T); });
        C.SendText("echo:" + T);
      };
      return true;
    };
    Server->OnBinaryMessage = [this](TStream& S) {
      EXPECT_EQ(S.Position(), 0);
      std::string Bytes(static_cast<size_t>(S.Size()), '\0');
      S.ReadBuffer(Bytes.data(), Bytes.size());
      Events.Add([&] { Events.Binaries.push_back(Bytes); });
    };
    if (Configure) Configure(*Server);
    Server->Start();
    EXPECT_TRUE(Events.WaitFor([&] { return Server->State() == TServerState::ssRunning; }));
    EXPECT_NE(Server->Port(), 0);
    return *Server;
  }
};

TEST_F(ServerTest, ASecondListenerOnTheSamePortFailsToBind) {
  StartServer();
  THTTPSServerListeningThread Second(Server->Port(), Loop.Main());
  Second.CertStore = test::TestServerCertStore();
  TRecorder SecondEvents;
  SecondEvents.Attach(Second);
  Second.Start();
  ASSERT_TRUE(SecondEvents.WaitFor([&] { return !SecondEvents.Errors.empty(); }));
  EXPECT_EQ(SecondEvents.Errors, std::vector<std::string>{"Failed to bind socket to the port"});
  EXPECT_EQ(SecondEvents.States, std::vector<TServerState>{TServerState::ssWaitingForPort});
  EXPECT_EQ(Second.State(), TServerState::ssWaitingForPort);
}

TEST_F(ServerTest, OriginHeaderIsFoundWhateverItsLetterCaseAndTrimmed) {
  struct TCase {
    std::string Header;
    std::string Origin;
  };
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
  EXPECT_EQ(Client.Upgrade("X-Requested-With: test\r\n"), 0);
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
  std::lock_guard G(Events.Lock);
  EXPECT_TRUE(Events.Origins.empty());
}

TEST_F(ServerTest, APlainHttpRequestGets400) {
  StartServer();
  TWsTestClient Client;
  ASSERT_TRUE(Client.ConnectTls(Server->Port())) << Client.Error;
  EXPECT_EQ(
      Client.RawRequest("GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://a.example\r\n\r\n"),
      400);
}

TEST_F(ServerTest, ARefusedOriginGetsClose403AndNoMessage) {
  AllowOrigin = false;
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port(), "https://evil.example"), 101);
  const auto M = Client.Read();
  ASSERT_EQ(M.Kind, TWsKind::wkClose);
  EXPECT_EQ(M.CloseCode, 403);
  EXPECT_TRUE(Client.WaitForEnd());
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
  std::lock_guard G(Events.Lock);
  EXPECT_EQ(Events.Origins, std::vector<std::string>{"https://evil.example"});
}

TEST_F(ServerTest, TextMessagesReachTheHandlerAndEmptyOnesAreIgnored) {
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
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
    std::vector<size_t> Fragments;
  };
  const TCase Cases[] = {
      {"14 bytes", 14, {}},
      {"15 bytes", 15, {}},
      {"three fragments", 15, {5, 5}},
      {"empty final fragment", 9, {4, 5}},
      {"large, split across TLS records", 300000, {70000, 1, 100000}},
  };
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  for (const auto& Case : Cases) {
    std::string Bytes(Case.Size, '\0');
    for (size_t I = 0; I < Bytes.size(); ++I)
      Bytes[I] = static_cast<char>(I * 7 + Case.Fragments.size());
    Events.Add([&] { Events.States.clear(); });
    Client.SendBinary(Bytes, Case.Fragments);
    ASSERT_TRUE(Events.WaitFor([&] {
      return !Events.States.empty() && Events.States.back() == TServerState::ssRunning;
    })) << Case.Name;
    std::lock_guard G(Events.Lock);
    ASSERT_EQ(Events.Binaries.size(), 1u) << Case.Name;
    EXPECT_TRUE(Events.Binaries[0] == Bytes) << Case.Name;
    Events.Binaries.clear();
    // One ssReceivingData at least for every fragment, then ssRunning.
    EXPECT_GE(Events.States.size(), Case.Fragments.size() + 2) << Case.Name;
    for (size_t I = 0; I + 1 < Events.States.size(); ++I)
      EXPECT_EQ(Events.States[I], TServerState::ssReceivingData) << Case.Name;
    if (Case.Size < 100) {
      EXPECT_EQ(Events.States.size(), Case.Fragments.size() + 2) << Case.Name;
    }
  }
  // The buffer is emptied after every message.
  for (const auto& Name : BufferFiles(Tmp.Path()))
    EXPECT_EQ(std::filesystem::file_size(Tmp / Name), 0u);
}

TEST_F(ServerTest, AnEmptyBinaryMessageProducesNoEvent) {
  StartServer();
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  Client.SendBinary("");
  Client.SendBinary("", {0, 0});
  Client.SendText("after");
  ASSERT_EQ(Client.Read().Data, "echo:after");
  std::lock_guard G(Events.Lock);
  EXPECT_TRUE(Events.Binaries.empty());
  ASSERT_FALSE(Events.States.empty());
  EXPECT_EQ(Events.States.back(), TServerState::ssRunning);
}

TEST_F(ServerTest, AMessageThatWouldReachTheLimitIsRefusedWith1009) {
  struct TCase {
    size_t Size;
    std::vector<size_t> Fragments;
    bool Delivered;
  };
  const TCase Cases[] = {
      {1000, {}, true},
      {1000, {600}, true},
      {1001, {}, false},
      {1200, {600}, false},
  };
  StartServer([](auto& S) { S.MaxMessageSize = 1000; });
  for (const auto& Case : Cases) {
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
      std::lock_guard G(Events.Lock);
      EXPECT_TRUE(Events.Binaries.empty());
      // The status does not stay at "receiving data".
      if (!Events.States.empty()) {
        EXPECT_EQ(Events.States.back(), TServerState::ssRunning);
      }
    }
  }
}

TEST_F(ServerTest, TwoConnectionsHaveTwoBufferFilesDeletedAtTheEnd) {
  StartServer();
  TWsTestClient A, B;
  ASSERT_EQ(A.Connect(Server->Port()), 101);
  ASSERT_EQ(B.Connect(Server->Port()), 101);
  ASSERT_TRUE(Events.WaitFor([&] { return Events.Origins.size() == 2; }));
  auto Files = BufferFiles(Tmp.Path());
  std::sort(Files.begin(), Files.end());
  EXPECT_EQ(Files, (std::vector<std::string>{"tmpfile1", "tmpfile2"}));
  A.SendClose();
  EXPECT_EQ(A.Read().Kind, TWsKind::wkClose);
  B.Drop();
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
  EXPECT_TRUE(BufferFiles(Tmp.Path()).empty());
}

TEST_F(ServerTest, BufferNamesSkipWhatIsInTheWay) {
  StartServer();
  // A folder of that name is in the way: the next free name is taken.
  std::filesystem::create_directory(Tmp / "tmpfile2");
  TWsTestClient A, B;
  ASSERT_EQ(A.Connect(Server->Port()), 101);
  ASSERT_EQ(B.Connect(Server->Port()), 101);
  ASSERT_TRUE(Events.WaitFor([&] { return Events.Origins.size() == 2; }));
  auto Files = BufferFiles(Tmp.Path());
  std::sort(Files.begin(), Files.end());
  EXPECT_EQ(Files, (std::vector<std::string>{"tmpfile1", "tmpfile2", "tmpfile3"}));
}

// Wraps the fixture's origin check so that each accepted connection gets a
// probe as its client.
void WithClientProbe(THTTPSServerListeningThread& S, std::atomic<int>* Ended,
                     std::thread::id* Where) {
  S.OnCheckOrigin = [Ended, Where, Check = S.OnCheckOrigin](const std::string& O, TConnection& C,
                                                            TCertificate& D) {
    C.SetClient(std::make_shared<TClientProbe>(Ended, Where));
    return Check(O, C, D);
  };
}

TEST_F(ServerTest, APeerLeavingEndsTheConnectionAndReleasesItsClientOnTheMainThread) {
  std::thread::id MainId;
  Loop.Main().Invoke([&] { MainId = std::this_thread::get_id(); });
  for (const bool Clean : {true, false}) {
    std::atomic<int> Ended{0};
    std::thread::id Where;
    StartServer([&](auto& S) { WithClientProbe(S, &Ended, &Where); });
    TWsTestClient Client;
    ASSERT_EQ(Client.Connect(Server->Port()), 101);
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
    Server.reset();
    EXPECT_EQ(Ended, 1);
  }
}

TEST_F(ServerTest, AnErrorRaisedByAMessageHandlerEndsTheConnectionWithoutReply) {
  StartServer([](auto& S) {
    S.OnCheckOrigin = [](const std::string&, TConnection& C, TCertificate&) {
      C.OnTextMessage = [](const std::string&) { throw std::runtime_error("handler failed"); };
      return true;
    };
  });
  TWsTestClient Client;
  ASSERT_EQ(Client.Connect(Server->Port()), 101);
  Client.SendText("{}");
  EXPECT_EQ(Client.Read().Kind, TWsKind::wkEnded);
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }));
}

TEST_F(ServerTest, OtherThreadsSendWhileAMessageIsHandledOnTheMainThread) {
  constexpr int Senders = 4, PerSender = 50;
  StartServer([&](auto& S) {
    S.OnCheckOrigin = [&](const std::string&, TConnection& C, TCertificate&) {
      C.SendText("greeting");
      C.OnTextMessage = [&C](const std::string&) {
        // The main thread waits for the workers, whose sends must go out
        // while the connection waits for this handler.
        std::vector<std::thread> Workers;
        for (int W = 0; W < Senders; ++W)
          Workers.emplace_back([&C, W] {
            for (int I = 0; I < PerSender; ++I) {
              const std::string Body(1000 + W * 10000, static_cast<char>('a' + W));
              if (I % 2)
                C.SendText(Body);
              else
                C.SendBinary(Body);
            }
          });
        for (auto& T : Workers) T.join();
        C.SendText("done");
      };
      return true;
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
    S.OnCheckOrigin = [&](const std::string& O, TConnection& C, TCertificate&) {
      Events.Add([&] { Events.Origins.push_back(O); });
      C.SetClient(std::make_shared<TClientProbe>(&Ended, &Where));
      C.OnTextMessage = [&](const std::string& T) {
        if (T != "block") return;
        Entered.set_value();
        while (!Release) std::this_thread::sleep_for(1ms);
        // The connection has gone meanwhile: sending is dropped, no hang.
        C.SendText("too late");
      };
      return true;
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
  auto Destroyed = std::async(std::launch::async, [&] { Server.reset(); });
  const bool Finished = Destroyed.wait_for(10s) == std::future_status::ready;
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
  Loop.Main().Invoke([&] { MainId = std::this_thread::get_id(); });
  // The program's order: cancel the hand-overs, then destroy the listener.
  Loop.Main().Cancel();
  Server.reset();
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
  EXPECT_EQ(Events.Errors[0].rfind("[ERROR] SSL Error. Code: ", 0), 0u) << Events.Errors[0];
  EXPECT_NE(Events.Errors[0].find(", IsFatal: true, Remote: false"), std::string::npos)
      << Events.Errors[0];
}

TEST_F(ServerTest, TLS12AndTLS13AreAccepted) {
  StartServer();
  for (const int Version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TWsTestClient Client;
    ASSERT_TRUE(Client.ConnectTls(Server->Port(), Version)) << Client.Error;
    EXPECT_EQ(Client.Upgrade("Origin: https://a.example\r\n"), 101);
  }
}

TEST_F(ServerTest, AClientThatNeverFinishesTheHandshakeIsDropped) {
  StartServer([](auto& S) { S.HandshakeTimeout = 200ms; });
  TWsTestClient Silent;
  ASSERT_TRUE(Silent.ConnectTcp(Server->Port()));
  ASSERT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 1; }));
  EXPECT_TRUE(Events.WaitFor([&] { return Server->ConnectionCount() == 0; }, 5s));
  std::lock_guard G(Events.Lock);
  EXPECT_TRUE(Events.Errors.empty());
}

}  // namespace
