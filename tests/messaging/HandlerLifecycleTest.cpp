// When handlers are entered, finished and released, and on which thread;
// sends from handler threads around the end of the connection.
#include <gtest/gtest.h>

#include <future>

#include "MessagingFixture.h"
#include "support/MainLoopThread.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

const std::string Reply = R"({"id":"h","type":"message","data":{"n":1}})";
const std::string Last = R"({"id":"h","type":"message","last":true})";

void SendOne(TProbeHandler& H, bool Last) {
  nlohmann::ordered_json Data = {{"n", 1}};
  H.SendMessage(Data, Last);
}

// The dispatcher on a main loop, as in the program: messages are handled on
// the main thread and the connection ends there.
struct TLoopRig {
  TMainLoopThread Loop;
  TDispatcherRig Rig{ServicesWith(&Loop.Main())};
  bool Ended = false;

  void Text(const std::string& Message) {
    Loop.Main().Invoke([&] { Rig.Text(Message); });
  }
  void EndConnection() {
    if (Ended) return;
    Ended = true;
    Loop.Main().Invoke([&] {
      Rig.Manager.reset();
      Rig.Connection.End();
    });
  }
  ~TLoopRig() {
    try {
      EndConnection();
    } catch (const EHandOverCancelled&) {
      // The loop was stopped by the test: end on this thread, as the server
      // does after the main loop has stopped.
      Rig.Manager.reset();
      Rig.Connection.End();
    }
  }
};

}  // namespace

TEST(HandlerLifecycle, SendMessageWithLastInFeedSendsReplyLastAndReleasesAfterwards) {
  TLoopRig L;
  nlohmann::ordered_json Data = {{"n", 1}};
  RouteToProbe(*L.Rig.Manager, rtPing, L.Rig.Probes, [&Data](TProbeHandler& H) {
    H.OnData = [&H, &Data](const TMessageData&, bool) {
      H.SendMessage(Data, true);
      // Released by the call, but not destroyed under its own code.
      EXPECT_EQ(H.Record.Destroyed, 0);
    };
  });
  L.Text(R"({"id":"h","type":"ping"})");
  ASSERT_TRUE(L.Rig.Manager->HasHandler("h"));
  L.Text(R"({"id":"h","type":"ping"})");
  EXPECT_TRUE(Data.is_null());  // ownership taken, the caller's value cleared
  EXPECT_EQ(L.Rig.Connection.Texts(), (std::vector<std::string>{Reply, Last}));
  EXPECT_FALSE(L.Rig.Manager->HasHandler("h"));
  EXPECT_TRUE(WaitUntil([&] { return L.Rig.Probes.Destroyed == 1; }));
  EXPECT_FALSE(L.Rig.Probes.DestroyedOffMain);
}

TEST(HandlerLifecycle, FinishFromTheHandlersWorkerThreadReleasesItOnTheMainThread) {
  TLoopRig L;
  std::promise<void> Go;
  auto Started = Go.get_future().share();
  RouteToProbe(*L.Rig.Manager, rtPing, L.Rig.Probes, [Started](TProbeHandler& H) {
    H.Worker = std::thread([&H, Started] {
      Started.wait();
      SendOne(H, true);
    });
  });
  L.Text(R"({"id":"h","type":"ping"})");
  EXPECT_TRUE(L.Rig.Manager->HasHandler("h"));
  Go.set_value();
  ASSERT_TRUE(WaitUntil([&] { return L.Rig.Probes.Destroyed == 1; }));
  EXPECT_FALSE(L.Rig.Probes.DestroyedOffMain);
  EXPECT_FALSE(L.Rig.Manager->HasHandler("h"));
  EXPECT_EQ(L.Rig.Connection.Texts(), (std::vector<std::string>{Reply, Last}));
}

TEST(HandlerLifecycle, AHandlerFinishedWhileStartingIsReleasedAndItsIdentifierFreed) {
  struct TCase {
    const char* Name;
    TProbeHandler::TBehaviour Behaviour;
    bool Fails = false;
  };
  const std::vector<TCase> Cases = {
      {"in Start", [](TProbeHandler& H) { SendOne(H, true); }},
      {"in Start, which then fails",
       [](TProbeHandler& H) {
         SendOne(H, true);
         throw std::runtime_error("failed after finishing");
       },
       true},
      {"from its thread while Start runs",
       [](TProbeHandler& H) {
         std::promise<void> Sent;
         auto Done = Sent.get_future();
         H.Worker = std::thread([&H, &Sent] {
           SendOne(H, true);
           Sent.set_value();
         });
         Done.wait();
       }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TLoopRig L;
    RouteToProbe(*L.Rig.Manager, rtPing, L.Rig.Probes, Case.Behaviour);
    if (Case.Fails)
      EXPECT_THROW(L.Text(R"({"id":"h","type":"ping"})"), std::runtime_error);
    else
      L.Text(R"({"id":"h","type":"ping"})");
    EXPECT_FALSE(L.Rig.Manager->HasHandler("h"));
    EXPECT_EQ(L.Rig.Probes.Destroyed, 1);  // released as soon as Start returned
    EXPECT_FALSE(L.Rig.Probes.DestroyedOffMain);
    // The identifier is free again: a new handler.
    if (Case.Fails)
      EXPECT_THROW(L.Text(R"({"id":"h","type":"ping"})"), std::runtime_error);
    else
      L.Text(R"({"id":"h","type":"ping"})");
    EXPECT_EQ(L.Rig.Probes.Destroyed, 2);
    EXPECT_EQ(L.Rig.Connection.Texts(), (std::vector<std::string>{Reply, Last, Reply, Last}));
  }
}

TEST(HandlerLifecycle, SendsAfterTheConnectionEndedAreDroppedSilently) {
  TLoopRig L;
  std::promise<void> Go;
  auto Started = Go.get_future().share();
  std::atomic<bool> Sent{false};
  RouteToProbe(*L.Rig.Manager, rtPing, L.Rig.Probes, [Started, &Sent](TProbeHandler& H) {
    H.Worker = std::thread([&H, Started, &Sent] {
      Started.wait();
      SendOne(H, false);
      H.ReportError("late", rpClient);
      H.SendBinary("xy", false);
      Sent = true;
    });
  });
  L.Text(R"({"id":"h","type":"ping"})");
  L.Loop.Main().Invoke([&] { L.Rig.Manager->ConnectionEnded(); });
  Go.set_value();
  ASSERT_TRUE(WaitUntil([&] { return Sent.load(); }));
  EXPECT_TRUE(L.Rig.Connection.Frames().empty());
  L.EndConnection();
  EXPECT_EQ(L.Rig.Probes.Destroyed, 1);  // released with the dispatcher
}

TEST(HandlerLifecycle, HandlerThreadsStillSendingWhenTheConnectionEndsAreStoppedFirst) {
  TLoopRig L;
  RouteToProbe(*L.Rig.Manager, rtPing, L.Rig.Probes, [](TProbeHandler& H) {
    H.Worker = std::thread([&H] {
      while (!H.Stopping) {
        SendOne(H, false);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  });
  for (const char* Id : {"a", "b", "c"})
    L.Text(std::string(R"({"id":")") + Id + R"(","type":"ping"})");
  ASSERT_TRUE(L.Rig.Connection.WaitForFrames(30));
  L.EndConnection();
  EXPECT_EQ(L.Rig.Probes.Destroyed, 3);
  EXPECT_FALSE(L.Rig.Probes.DestroyedOffMain);
  const size_t AtEnd = L.Rig.Connection.Frames().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(L.Rig.Connection.Frames().size(), AtEnd);
}

TEST(HandlerLifecycle, AReleaseThatCannotReachTheMainThreadWaitsForTheDispatcher) {
  TLoopRig L;
  std::promise<void> Go;
  auto Started = Go.get_future().share();
  std::atomic<bool> Finished{false};
  RouteToProbe(*L.Rig.Manager, rtPing, L.Rig.Probes, [Started, &Finished](TProbeHandler& H) {
    H.Worker = std::thread([&H, Started, &Finished] {
      Started.wait();
      SendOne(H, true);
      Finished = true;
    });
  });
  L.Text(R"({"id":"h","type":"ping"})");
  L.Loop.Main().Cancel();  // shutting down: hand-overs are refused
  Go.set_value();
  ASSERT_TRUE(WaitUntil([&] { return Finished.load(); }));
  EXPECT_FALSE(L.Rig.Manager->HasHandler("h"));
  EXPECT_EQ(L.Rig.Probes.Destroyed, 0);  // not on its own thread
  // The loop has stopped: the connection ends on its own thread and the
  // dispatcher releases what is left.
  L.Rig.Manager.reset();
  L.Rig.Connection.End();
  L.Ended = true;
  EXPECT_EQ(L.Rig.Probes.Destroyed, 1);
}
