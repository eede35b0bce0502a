// The watchers' event logic and callback delivery against a scripted event
// source that stands in for CUPS (no cupsd): a stalled page holds up nobody
// else, withdrawal is safe during a delivery and from inside a callback, and
// the shared subscription thread recovers after an outage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "printers/PrintJobsWatcher.h"
#include "printers/PrintersWatcher.h"
#include "printers/ScriptedEventSource.h"
#include "printers/WatcherTestSupport.h"

namespace zelvio::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr TWatcherTiming Fast{5ms, 20ms};

// A gate a callback waits at until the test opens it.
struct TGate {
  std::promise<void> Entered, Open;
  std::shared_future<void> Opened{Open.get_future().share()};
  std::atomic<bool> Inside{false};
  bool Signalled = false;
  void Pass() {
    Inside = true;
    if (!Signalled) {
      Signalled = true;
      Entered.set_value();
    }
    Opened.wait();
    Inside = false;
  }
};

class JobsWatcherScripted : public ::testing::Test {
 protected:
  TScriptedEventSource::TScript Script;
  TWatcherLog Log;
  TPrintJobsWatcher Watcher{std::make_unique<TScriptedEventSource>(Script), Log, Fast};
};

TEST_F(JobsWatcherScripted, AStalledPageHoldsUpNeitherRegistrationsNorOtherPages) {
  Script.Push(JobEvent(1, "job-created", 3, "first"));
  Script.Push(JobEvent(2, "job-created", 3, "second"));
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.FindJobIdByDocumentName("second") == 2; }));

  // A stalled page: its callback blocks inside the replay of job 1's history.
  TGate Gate;
  std::thread StalledPage([&] {
    Watcher.RegisterJob(1, {&Gate, [&](uint32_t, const TPrintJobStatus&, bool) { Gate.Pass(); }});
  });
  Gate.Entered.get_future().wait();

  // Another page registers at once and keeps getting job 2's statuses.
  TStatusRecorder Other;
  const auto Begin = Clock::now();
  Watcher.RegisterJob(2, Other.Event());
  EXPECT_LT(Clock::now() - Begin, 100ms);
  ASSERT_TRUE(Other.WaitCount(1));
  Script.Push(JobEvent(2, "job-state-changed", 5, "second"));
  Script.Push(JobEvent(2, "job-completed", 9, "second"));
  EXPECT_TRUE(Other.WaitFinal(2s));
  EXPECT_TRUE(Gate.Inside);

  Gate.Open.set_value();
  StalledPage.join();
  Watcher.Stop();
}

// The events are scripted before the thread starts, so that its first read
// has them (else its check of a registered job it has not seen finds no job).
TEST(JobsWatcherWithdrawal, WaitsForTheCallInProgressAndEndsTheCalls) {
  // A status in the middle of a job, and a final one, which takes the job's
  // callbacks off the watcher's list before it calls them.
  const struct {
    const char* Event;
    int State;
  } Cases[] = {{"job-created", 3}, {"job-completed", 9}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Event);
    TScriptedEventSource::TScript Script;
    TWatcherLog Log;
    TPrintJobsWatcher Watcher{std::make_unique<TScriptedEventSource>(Script), Log, Fast};
    TGate Gate;
    std::atomic<int> Calls{0};
    std::atomic<bool> Returned{false};
    Watcher.RegisterJob(7, {&Gate, [&](uint32_t, const TPrintJobStatus&, bool) {
                              ++Calls;
                              Gate.Pass();
                              Returned = true;
                            }});
    Script.Push(JobEvent(7, C.Event, C.State));
    Watcher.Start();
    Gate.Entered.get_future().wait();

    // The watcher thread is inside the callback: withdrawal waits for it.
    auto Withdrawn = std::async(std::launch::async, [&] { Watcher.RemoveCallbacks(&Gate); });
    EXPECT_EQ(Withdrawn.wait_for(150ms), std::future_status::timeout);
    Gate.Open.set_value();
    Withdrawn.get();
    EXPECT_TRUE(Returned);

    // Nothing more reaches the withdrawn owner.
    Script.Push(JobEvent(7, "job-state-changed", 5));
    Script.Push(JobEvent(7, "job-completed", 9));
    ASSERT_TRUE(WaitFor([&] { return Watcher.FindJobIdByDocumentName("doc") == 7; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Calls, 1);
    Watcher.Stop();
  }
}

TEST_F(JobsWatcherScripted, ACallbackMayWithdrawItsOwnerOnTheWatcherThread) {
  std::atomic<int> Calls{0};
  int Owner = 0;
  Watcher.RegisterJob(3, {&Owner, [&](uint32_t, const TPrintJobStatus&, bool) {
                            ++Calls;
                            Watcher.RemoveCallbacks(&Owner);
                          }});
  TStatusRecorder Witness;
  Watcher.RegisterJob(3, Witness.Event());
  Script.Push(JobEvent(3, "job-created", 3));
  Script.Push(JobEvent(3, "job-state-changed", 5));
  Script.Push(JobEvent(3, "job-completed", 9));
  Watcher.Start();
  ASSERT_TRUE(Witness.WaitFinal(2s));
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Witness.Snapshot().size(), 3u);
  Watcher.Stop();
}

TEST_F(JobsWatcherScripted, RecoversAfterAnOutageAndReadsTheEndOfAJobItMissed) {
  Script.Reachable = false;
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Log.Contains("cannot connect to the scripted server"); }));
  EXPECT_FALSE(Watcher.Subscribed());
  {
    std::lock_guard Guard(Script.Lock);
    Script.Reachable = true;
  }
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  TStatusRecorder Page;
  // The server has the job before anybody registers it.
  Script.SetJob(4, 3, "missed");
  Script.Push(JobEvent(4, "job-created", 3, "missed"));
  Watcher.RegisterJob(4, Page.Event());
  ASSERT_TRUE(Page.WaitCount(1));

  // The server goes away; the job ends meanwhile and its events are lost.
  {
    std::lock_guard Guard(Script.Lock);
    Script.Reachable = false;
    TJobInfo Ended;
    Ended.Id = 4;
    Ended.State = 9;
    Ended.Name = "missed";
    Script.Jobs[4] = Ended;
  }
  ASSERT_TRUE(WaitFor([&] { return !Watcher.Subscribed(); }));
  {
    std::lock_guard Guard(Script.Lock);
    Script.Reachable = true;
  }
  ASSERT_TRUE(Page.WaitFinal(2s));
  EXPECT_TRUE(Log.Contains("following the CUPS server's jobs again"));
  EXPECT_EQ(Page.Snapshot().back().Status["name"], "missed");
  Watcher.Stop();
}

// A look-up answers from the cache or from the server and remembers
// nothing: a job looked up before it exists is followed when it comes.
TEST_F(JobsWatcherScripted, ALookUpOfAJobNotThereYetDoesNotEndItBeforeItBegins) {
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  struct TGot {
    std::mutex Lock;
    std::vector<std::pair<TLookup, std::string>> Answers;
    TPrintJobsWatcher::TLookupDone Done() {
      return [this](TLookup R, const TPrintJobStatus& S) {
        std::lock_guard Guard(Lock);
        Answers.emplace_back(R, S.StateDescription.HasValue() ? S.StateDescription.Value() : "");
      };
    }
    size_t Count() {
      std::lock_guard Guard(Lock);
      return Answers.size();
    }
  } Got;
  Watcher.LookUpJob(7, Got.Done());
  ASSERT_TRUE(WaitFor([&] { return Got.Count() == 1; }));
  EXPECT_EQ(Got.Answers[0].first, TLookup::lkNotFound);

  // Job 7 is created now: a page printing it follows it to its end.
  Script.SetJob(7, 3, "label");
  Script.Push(JobEvent(7, "job-created", 3, "label"));
  TStatusRecorder Page;
  Watcher.RegisterJob(7, Page.Event());
  ASSERT_TRUE(Page.WaitCount(1));
  EXPECT_FALSE(Page.Snapshot().back().Final);
  // Now cached: answered at once with its newest status.
  Watcher.LookUpJob(7, Got.Done());
  EXPECT_EQ(Got.Count(), 2u);
  EXPECT_EQ(Got.Answers[1].first, TLookup::lkFound);
  Script.Push(JobEvent(7, "job-completed", 9, "label"));
  ASSERT_TRUE(Page.WaitFinal(2s));

  // With the server away the cache still answers.
  {
    std::lock_guard Guard(Script.Lock);
    Script.Reachable = false;
  }
  Watcher.LookUpJob(7, Got.Done());
  EXPECT_EQ(Got.Count(), 3u);
  EXPECT_EQ(Got.Answers[2].second, "Job completed.");
  Watcher.Stop();
}

// Every printer event a subscriber got: flags and name.
struct TNames {
  std::mutex Lock;
  std::vector<std::pair<uint32_t, std::string>> Got;
  TPrinterChangeEvent Event() {
    return {this, [this](uint32_t Flags, const TExtendedInfoPrinter& P, bool) {
              std::lock_guard Guard(Lock);
              Got.emplace_back(Flags, P.Name.HasValue() ? P.Name.Value() : "");
            }};
  }
  size_t Count() {
    std::lock_guard Guard(Lock);
    return Got.size();
  }
};

class PrintersWatcherScripted : public ::testing::Test {
 protected:
  TScriptedEventSource::TScript Script;
  TWatcherLog Log;
  TPrintersWatcher Watcher{std::make_unique<TScriptedEventSource>(Script), Log, Fast};

  void AddQueue(const std::string& Name) {
    {
      std::lock_guard Guard(Script.Lock);
      Script.Queues[Name] = Queue(Name);
    }
    Script.Push(PrinterEvent(Name, "printer-added"));
  }
};

TEST_F(PrintersWatcherScripted, AStalledSubscriberHoldsUpNoSubscriptionAndWithdrawsSafely) {
  TGate Gate;
  Watcher.Subscribe(PrinterCreationMask,
                    {&Gate, [&](uint32_t, const TExtendedInfoPrinter&, bool) { Gate.Pass(); }});
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  AddQueue("Q1");
  Gate.Entered.get_future().wait();

  // The watcher thread is stuck in the stalled page: the main thread is not.
  TNames Other;
  const auto Begin = Clock::now();
  Watcher.Subscribe(PrinterCreationMask, Other.Event());
  Watcher.Unsubscribe(&Other);
  Watcher.Subscribe(PrinterDeletionMask, Other.Event());
  EXPECT_LT(Clock::now() - Begin, 100ms);

  auto Withdrawn = std::async(std::launch::async, [&] { Watcher.Unsubscribe(&Gate); });
  EXPECT_EQ(Withdrawn.wait_for(150ms), std::future_status::timeout);
  Gate.Open.set_value();
  Withdrawn.get();
  EXPECT_FALSE(Gate.Inside);

  {
    std::lock_guard Guard(Script.Lock);
    Script.Queues.erase("Q1");
  }
  Script.Push(PrinterEvent("Q1", "printer-deleted"));
  ASSERT_TRUE(WaitFor([&] { return Other.Count() == 1; }));
  EXPECT_EQ(Other.Got[0], (std::pair<uint32_t, std::string>{pcDeletePrinter, "Q1"}));
  Watcher.Stop();
}

TEST_F(PrintersWatcherScripted, AnnouncesWhatChangedDuringAnOutageAndLetsACallbackWithdrawItself) {
  int Self = 0;
  std::atomic<int> SelfCalls{0};
  Watcher.Subscribe(PrinterCreationMask, {&Self, [&](uint32_t, const TExtendedInfoPrinter&, bool) {
                                            ++SelfCalls;
                                            Watcher.Unsubscribe(&Self);
                                          }});
  TNames Added, Deleted;
  Watcher.Subscribe(PrinterCreationMask, Added.Event());
  Watcher.Subscribe(PrinterDeletionMask, Deleted.Event());
  {
    std::lock_guard Guard(Script.Lock);
    Script.Queues["Old"] = Queue("Old");
  }
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  AddQueue("First");
  ASSERT_TRUE(WaitFor([&] { return Added.Count() == 1; }));

  {
    std::lock_guard Guard(Script.Lock);
    Script.Reachable = false;
  }
  ASSERT_TRUE(WaitFor([&] { return !Watcher.Subscribed(); }));
  {
    std::lock_guard Guard(Script.Lock);
    Script.Queues.erase("Old");
    Script.Queues["New"] = Queue("New");
    Script.Reachable = true;
  }
  ASSERT_TRUE(WaitFor([&] { return Added.Count() == 2 && Deleted.Count() == 1; }));
  EXPECT_EQ(Added.Got[1].second, "New");
  EXPECT_EQ(Deleted.Got[0].second, "Old");
  EXPECT_EQ(SelfCalls, 1);
  Watcher.Stop();
}

TEST(WatcherRing, ABurstOfRingsIsReadAtThePollingPace) {
  TScriptedEventSource::TScript Script;
  TWatcherLog Log;
  TPrintJobsWatcher Watcher{std::make_unique<TScriptedEventSource>(Script), Log, Fast};
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  const auto Polls = [&] {
    std::lock_guard Guard(Script.Lock);
    return Script.Polls;
  };
  // The print system rings for every event: 300 in about 300 ms.
  const int Before = Polls();
  const auto Began = Clock::now();
  for (int I = 0; I < 300; ++I) {
    Watcher.Ring();
    std::this_thread::sleep_for(1ms);
  }
  const auto Elapsed = Clock::now() - Began;
  const int Read = Polls() - Before;
  EXPECT_LE(Read, static_cast<int>(Elapsed / Fast.PollInterval) + 5) << Read << " reads";
  Watcher.Stop();
}

// What the lists hear of each queue: the job counts of its records.
struct TCounts : TQueueObserver {
  std::mutex Lock;
  std::vector<uint32_t> Seen;
  void QueuesListed(const std::vector<TQueueInfo>&) override {}
  void QueueChanged(const TQueueInfo& Q, bool) override {
    std::lock_guard Guard(Lock);
    Seen.push_back(
        Q.Record.JobCountSinceLastReset.HasValue() ? Q.Record.JobCountSinceLastReset.Value() : 0u);
  }
  void QueueDeleted(const std::string&) override {}
  void QueuesUnknown() override {}
  std::vector<uint32_t> Get() {
    std::lock_guard Guard(Lock);
    return Seen;
  }
};

TEST(PrintersWatcherRereads, AQueueWhoseJobsComeFastIsReadAFewTimesAndEndsOnItsLastRecord) {
  TScriptedEventSource::TScript Script;
  TWatcherLog Log;
  TCounts Counts;
  TPrintersWatcher Watcher{std::make_unique<TScriptedEventSource>(Script), Log, Fast, &Counts};
  {
    std::lock_guard Guard(Script.Lock);
    Script.Queues["Q"] = Queue("Q");
  }
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  Script.Push(PrinterEvent("Q", "printer-state-changed"));
  ASSERT_TRUE(WaitFor([&] { return Watcher.Sync(1s) == TSyncResult::srSynced; }));

  // 60 jobs in about 300 ms, each changing the queue's job count.
  const auto Began = Clock::now();
  for (uint32_t Job = 1; Job <= 60; ++Job) {
    {
      std::lock_guard Guard(Script.Lock);
      Script.Queues["Q"].Record.JobCountSinceLastReset = Job;
    }
    TPrintEvent E = PrinterEvent("Q", "printer-state-changed");
    E.JobId = Job;
    Script.Push(E);
    std::this_thread::sleep_for(5ms);
  }
  const auto Sent = Clock::now() - Began;
  // The last count is read however fast the jobs came.
  ASSERT_TRUE(WaitFor([&] {
    const auto Seen = Counts.Get();
    return !Seen.empty() && Seen.back() == 60u;
  }));
  // Not once per job: at most once per interval, plus the first and last.
  const auto Reads = Counts.Get().size();
  const auto Intervals = static_cast<size_t>(Sent / TPrintersWatcher::RereadInterval);
  EXPECT_LE(Reads, Intervals + 3) << Reads << " reads for 60 jobs";
  Watcher.Stop();
}

}  // namespace
}  // namespace zelvio::test
