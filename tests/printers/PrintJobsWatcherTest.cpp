// The print job watcher: status words and their names, the JSON form, and
// jobs followed on the private CUPS server.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "platform/linux/cups/CupsEvents.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printers/PrintJobStatus.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrinterCanvas.h"
#include "printers/WatcherTestSupport.h"
#include "support/CupsRig.h"

namespace zelvio::test {
namespace {

using namespace std::chrono_literals;

// The output order is not the order of the bits: 0x4 alone gives PENDING_DELETION, which stands
// seventeenth when all 25 low bits are set. It is not plain byte order either, which would put
// NOT_AVAILABLE before NO_TONER. A bit outside the table adds no name and no stray comma.
TEST(StatusNames, NamesTheSetBitsInTheirOutputOrder) {
  const std::pair<uint32_t, std::string> Cases[] = {
      {0, ""},
      {0x408, "PAPER_JAM,PRINTING"},
      {0x4, "PENDING_DELETION"},
      {0x80000000, ""},  // not in the table
      {0x1FFFFFF,
       "BUSY,DOOR_OPEN,ERROR,INITIALIZING,IO_ACTIVE,MANUAL_FEED,NO_TONER,NOT_AVAILABLE,OFFLINE,"
       "OUT_OF_MEMORY,OUTPUT_BIN_FULL,PAGE_PUNT,PAPER_JAM,PAPER_OUT,PAPER_PROBLEM,PAUSED,"
       "PENDING_DELETION,POWER_SAVE,PRINTING,PROCESSING,SERVER_UNKNOWN,TONER_LOW,"
       "USER_INTERVENTION,WAITING,WARMING_UP"},
  };
  for (const auto& [Word, Names] : Cases) EXPECT_EQ(StatusNamesText(Word), Names) << Word;
}

// A job's word combines its own state and reasons with the printer's condition, but the printer
// counts just for jobs that are pending or processing. The same media-empty-error gives ERROR and
// PAPER_OUT to a pending job and nothing to a held or cancelled one.
TEST(StatusNames, CupsJobStatesGiveTheNamesAPageExpects) {
  struct TCase {
    // The IPP job state: 3 pending, 4 held, 5 processing, 6 stopped, 7 cancelled, 8 aborted, 9
    // completed.
    int State;
    std::vector<std::string> JobReasons, PrinterReasons;
    // The IPP printer state: 3 idle, 4 processing, 5 stopped.
    int PrinterState;
    std::string Names;
  };
  // The ending of a printer reason matters: media-jam-error adds ERROR beside PAPER_JAM, while
  // toner-low-report and media-needed-warning add their own name without ERROR.
  const TCase Cases[] = {
      {3, {"none"}, {"none"}, 3, "WAITING"},
      {4, {"job-hold-until-specified"}, {}, 3, "PAUSED"},
      // Held until someone acts: the page is told so.
      {4, {"cups-held-for-authentication"}, {}, 3, "PAUSED,USER_INTERVENTION"},
      {4, {"job-password-wait"}, {}, 3, "PAUSED,USER_INTERVENTION"},
      {4, {"job-incoming"}, {}, 3, "PROCESSING"},  // created, its document coming in
      {4, {"job-incoming", "job-hold-until-specified"}, {}, 3, "PAUSED,PROCESSING"},
      {5, {"job-printing"}, {"none"}, 4, "PRINTING"},
      {5,
       {"job-transforming"},
       {"media-jam-error", "toner-low-report"},
       4,
       "ERROR,PAPER_JAM,PRINTING,PROCESSING,TONER_LOW"},
      // Waiting for a printer that is stopped, out of paper, offline.
      {3, {"printer-stopped"}, {"paused"}, 5, "PAUSED,WAITING"},
      {3, {}, {"media-empty-error", "paused"}, 5, "ERROR,PAPER_OUT,PAUSED,WAITING"},
      {3, {}, {"media-needed-warning"}, 3, "PAPER_OUT,WAITING"},
      {5, {"job-printing"}, {"offline-report"}, 4, "OFFLINE,PRINTING"},
      {5, {"job-printing"}, {"door-open-error"}, 4, "DOOR_OPEN,ERROR,PRINTING"},
      {3, {}, {"toner-empty-warning"}, 3, "NO_TONER,WAITING"},
      // A held job does not wait for the printer; an ended job is done with it.
      {4, {"job-hold-until-specified"}, {"media-empty-error"}, 5, "PAUSED"},
      {6, {"printer-stopped"}, {"paused"}, 5, "PAUSED"},
      {7, {"job-canceled-by-user"}, {"media-empty-error"}, 5, "PENDING_DELETION"},
      {8, {"aborted-by-system"}, {}, 3, "ERROR,PENDING_DELETION"},
      {9, {"job-completed-successfully"}, {}, 3, ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(
        StatusNamesText(JobStatusWord(C.State, C.JobReasons, C.PrinterReasons, C.PrinterState)),
        C.Names)
        << C.State << " " << (C.PrinterReasons.empty() ? "" : C.PrinterReasons[0]);
}

// The text is built from up to three parts: a sentence for state 6 or 8, the message after a colon
// if there is one, and the reasons in brackets. The reason "none" is dropped, and with no reasons
// left the brackets go too. An empty text means that there is no failure to report, even where a
// message exists, as for a job in state 5.
TEST(JobFailureText, OnlyJobsThePrintSystemStoppedOrAbortedHaveOne) {
  const struct {
    int State;
    std::string Message;
    std::vector<std::string> Reasons;
    std::string Text;
  } Cases[] = {
      {6,
       "loadFilename failed: invalid password",
       {"job-stopped"},
       "The print system stopped the job: loadFilename failed: invalid password (job-stopped)"},
      {8,
       "",
       {"aborted-by-system", "none"},
       "The print system aborted the job (aborted-by-system)"},
      {8, "Unsupported format", {}, "The print system aborted the job: Unsupported format"},
      // The printer is stopped, not the job: it goes on with the printer.
      {6, "Paused", {"printer-stopped"}, ""},
      {5, "Printing", {"job-printing"}, ""},
      {7, "", {"job-canceled-by-user"}, ""},
      {9, "", {"job-completed-with-errors"}, ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(JobFailureText(C.State, C.Message, C.Reasons), C.Text) << C.State;
}

// Comparing the dumped text checks the order of the keys as well as their values. The id and the
// completed pages are plain numbers here, while a total page count that was not set is null and
// not 0.
TEST(PrintJobStatusToJSON, WritesAllThirteenKeysInOrderWithNullForMissingValues) {
  TPrintJobStatus S;
  S.Id = 7;
  S.CompletedPages = 2;
  EXPECT_EQ(PrintJobStatusToJSON(S).dump(),
            R"({"id":7,"state":null,"state-description":null,"completed-pages":2,)"
            R"("date-completed":null,"date-creation":null,"date-processing":null,"name":null,)"
            R"("printer":null,"total-pages":null,"user":null,"paper":null,"priority":null})");
  S.DateCreation = std::chrono::system_clock::now();
  S.DocumentName = "a.pdf";
  auto J = PrintJobStatusToJSON(S);
  // The time is the current one, so its shape is checked and not its value: three digits of
  // milliseconds and a closing Z.
  EXPECT_TRUE(std::regex_match(J["date-creation"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(J["name"], "a.pdf");
}

// Each test gets a private server and a running watcher. Members are destroyed in reverse order,
// so the watcher goes first, while its log and the server still exist.
class PrintJobsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    ASSERT_TRUE(Rig.Ok()) << "the private CUPS server did not start";
    Watcher.Start();
    // Tests create jobs as soon as this returns. Without the wait a job could finish before the
    // subscription exists, and its intermediate statuses could not be counted on.
    ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); })) << "no subscription";
  }
  // A server of its own: the jobs here keep the shared rig's queues busy.
  TPrivateRig Rig;
  // Has to stay above the watcher, whose initializer uses it.
  TWatcherLog Log;
  TPrintJobsWatcher Watcher{NewCupsJobEventSource(), Log};
};

// Registration comes after the print call, so the job may already be under way. The recorders
// still expect its story from the creation on, which relies on the watcher keeping a history for
// jobs nobody has registered yet.
TEST_F(PrintJobsWatcherTest, FollowsAPrintedJobToItsFinalStatusAndReplaysItsHistory) {
  TStatusRecorder First, Second, Late;
  const auto Created = std::chrono::steady_clock::now();
  const int Id = PrintText(Rig.Office(), "watched-report.txt");
  ASSERT_GT(Id, 0) << cupsLastErrorString();
  Watcher.RegisterJob(Id, First.Event());
  // A second registration for the same job must add a listener, not replace the first.
  Watcher.RegisterJob(Id, Second.Event());
  ASSERT_TRUE(First.WaitFinal()) << "no final status";
  ASSERT_TRUE(Second.WaitFinal());

  const auto Calls = First.Snapshot();
  // At least one status before the final one, otherwise the checks on order and on the Final flag
  // would prove little.
  ASSERT_GE(Calls.size(), 2u);
  std::cout << "first status after "
            << std::chrono::duration<double, std::milli>(Calls.front().When - Created).count()
            << " ms (job creation to callback, includes the print call)\n";
  for (size_t I = 0; I < Calls.size(); ++I) {
    const auto& S = Calls[I].Status;
    EXPECT_EQ(Calls[I].JobId, static_cast<uint32_t>(Id));
    EXPECT_EQ(S["id"], Id);
    EXPECT_EQ(S["name"], "watched-report.txt");
    EXPECT_EQ(S["printer"], Rig.Office());
    EXPECT_TRUE(S["user"].is_string());
    EXPECT_TRUE(S["state-description"].is_string());
    // Exactly the last status is final: with three calls, the flag is false for 0 and 1 and true
    // for 2.
    EXPECT_EQ(Calls[I].Final, I + 1 == Calls.size()) << I;
  }
  // The job's phases appear in order: created, printing, left the queue.
  EXPECT_TRUE(Calls.front().Status["date-creation"].is_string());
  // One status with the printing bit is enough, since its position among the others depends on
  // timing.
  bool Printing = false;
  for (const auto& C : Calls)
    Printing = Printing || (C.Status["state"].get<uint32_t>() & psPrinting) != 0;
  EXPECT_TRUE(Printing);
  const auto& Last = Calls.back().Status;
  EXPECT_TRUE(Last["date-completed"].is_string());
  // A completed job has no bits left, so its description cannot come from the status names, which
  // would be empty.
  EXPECT_EQ(Last["state"], 0u);
  EXPECT_EQ(Last["state-description"], "Job completed.");
  EXPECT_EQ(Last["completed-pages"], 1);

  // Both registrations got every status in the same order.
  const auto Others = Second.Snapshot();
  // Has to be an ASSERT: the loop below indexes both lists by the same number.
  ASSERT_EQ(Others.size(), Calls.size());
  for (size_t I = 0; I < Calls.size(); ++I) EXPECT_EQ(Others[I].Status, Calls[I].Status);

  // Registering after the end replays the whole history at once, final last.
  Watcher.RegisterJob(Id, Late.Event());
  // Taken without waiting, so the replay has to be delivered before RegisterJob returns. A replay
  // handed to another thread would make this fail now and then.
  const auto Replay = Late.Snapshot();
  ASSERT_EQ(Replay.size(), Calls.size());
  for (size_t I = 0; I < Replay.size(); ++I) {
    EXPECT_EQ(Replay[I].Status, Calls[I].Status);
    EXPECT_EQ(Replay[I].Final, I + 1 == Replay.size());
  }
}

// Such a job is held with the reason job-incoming until its document has arrived. JobStatusWord
// maps that to PROCESSING, and a mapping to PAUSED would show up here as a false pause.
TEST_F(PrintJobsWatcherTest, AWholeDrawnJobReportsTheListsPaperNoFalsePauseAndItsPages) {
  // As the print pipeline prints: a job created first, its PDF streamed after.
  TCupsPrinter P;
  P.SetPrinter(Rig.Office());
  P.PaperSize().SetPaperName("A4");
  // Kept to compare with the statuses later: the paper a job reports has to be spelled as in the
  // list the page chose from.
  const auto Papers = P.PaperSize().SupportedPapers().Strings();
  P.Title = "two-pages";
  P.BeginDoc();
  P.Canvas().TextOut(100, 100, "one");
  P.NewPage();
  P.Canvas().TextOut(100, 100, "two");
  const int32_t Id = P.EndDoc();
  ASSERT_GT(Id, 0);
  TStatusRecorder Recorder;
  // The job was handed over in EndDoc, so early statuses reach this recorder through the replay.
  Watcher.RegisterJob(Id, Recorder.Event());
  ASSERT_TRUE(Recorder.WaitFinal());

  const auto Calls = Recorder.Snapshot();
  for (const auto& C : Calls) {
    const auto& S = C.Status;
    const auto Word = S["state"].get<uint32_t>();
    EXPECT_EQ(Word & (psPaused | psError), 0u) << S.dump();
    EXPECT_EQ(S["paper"], "A4") << S.dump();
    EXPECT_NE(std::find(Papers.begin(), Papers.end(), S["paper"]), Papers.end());
    // Until the end the description is the list of status names for the same word. The final
    // status carries a sentence of the print system instead.
    if (!C.Final) EXPECT_EQ(S["state-description"], StatusNamesText(Word)) << S.dump();
  }
  const auto& Last = Calls.back().Status;
  EXPECT_EQ(Last["state"], 0u);
  EXPECT_EQ(Last["total-pages"], 2) << Last.dump();

  // A job on the printer's default paper names none: its paper is the default's.
  P.SetPrinter(Rig.Basic());
  // A precondition for the check below: no paper is set on this queue, so the "A4" in the status
  // has to come from its default.
  ASSERT_EQ(P.PaperSize().PaperName(), "A4");
  P.BeginDoc();
  const int32_t Plain = P.EndDoc();
  ASSERT_GT(Plain, 0);
  TStatusRecorder Default;
  Watcher.RegisterJob(Plain, Default.Event());
  ASSERT_TRUE(Default.WaitFinal());
  EXPECT_EQ(Default.Snapshot().back().Status["paper"], "A4");
  EXPECT_EQ(Last["completed-pages"], 2) << Last.dump();
}

// The job is created held, so it cannot print and finish before the cancel command reaches it.
TEST_F(PrintJobsWatcherTest, AJobCancelledOnTheCommandLineEndsWithAFinalStatus) {
  const int Id = CreateHeldJob(Rig.Basic(), "to-cancel");
  ASSERT_GT(Id, 0) << cupsLastErrorString();
  TStatusRecorder Recorder;
  Watcher.RegisterJob(Id, Recorder.Event());
  // Waits for a first status before cancelling, which shows that the final flag comes with the
  // cancellation and not with the registration.
  ASSERT_TRUE(Recorder.WaitCount(1));
  EXPECT_EQ(Recorder.Snapshot().front().Final, false);
  ASSERT_EQ(Rig.Run("cancel " + std::to_string(Id)), 0);
  ASSERT_TRUE(Recorder.WaitFinal());
  const auto Last = Recorder.Snapshot().back();
  EXPECT_TRUE(Last.Final);
  // Cancelled, not printed: the page can tell.
  EXPECT_EQ(Last.Status["state"], psPendingDeletion);
  EXPECT_EQ(Last.Status["state-description"], "Job canceled.");
}

// A job waiting for a printer hears of the printer's condition: stopped
// (cupsdisable), then out of paper (a device that reports media-empty and
// stops the queue); cancelled there, it ends as cancelled.
TEST_F(PrintJobsWatcherTest, AJobWaitingForAStoppedOrPaperOutPrinterSaysSoAndEndsCancelled) {
  // A disabled queue still accepts jobs, so the one printed next stays pending with its printer
  // stopped.
  ASSERT_EQ(Rig.Run("cupsdisable " + Rig.Raw()), 0);
  const int Waiting = PrintRaw(Rig.Raw(), "waits-for-stopped");
  ASSERT_GT(Waiting, 0) << cupsLastErrorString();
  TStatusRecorder Stopped;
  Watcher.RegisterJob(Waiting, Stopped.Event());
  // Looks through all statuses so far and not just the newest, because a condition may have passed
  // by the time it is polled. The bits have to be set together in one status: paused in one and
  // waiting in another does not count. On a timeout the statuses are reported as failures to show
  // what did arrive.
  auto Has = [](TStatusRecorder& R, uint32_t Bits) {
    const bool Found = WaitFor([&] {
      for (const auto& C : R.Snapshot())
        if ((C.Status["state"].get<uint32_t>() & Bits) == Bits) return true;
      return false;
    });
    if (!Found)
      for (const auto& C : R.Snapshot()) ADD_FAILURE() << "status " << C.Status.dump();
    return Found;
  };
  EXPECT_TRUE(Has(Stopped, psPaused | psWaiting)) << "no paused status";
  ASSERT_EQ(Rig.Run("cupsenable " + Rig.Raw()), 0);
  ASSERT_TRUE(Stopped.WaitFinal());
  const auto Printed = Stopped.Snapshot().back().Status;
  // The pause must not stick: once the queue is enabled and the job has printed, the word is back
  // to 0.
  EXPECT_EQ(Printed["state"], 0u) << Printed.dump();
  EXPECT_EQ(Printed["state-description"], "Job completed.");

  const std::string Empty = "Zw_Paper_Out";
  ASSERT_EQ(Rig.Run("lpadmin -p " + Empty + " -E -v zelviostate:/media-empty -m raw"), 0);
  const int Stuck = PrintRaw(Empty, "waits-for-paper");
  ASSERT_GT(Stuck, 0) << cupsLastErrorString();
  TStatusRecorder PaperOut;
  Watcher.RegisterJob(Stuck, PaperOut.Event());
  // Three bits from one condition: the empty tray gives PAPER_OUT and ERROR, the stopped queue
  // gives PAUSED.
  EXPECT_TRUE(Has(PaperOut, psPaperOut | psError | psPaused)) << "no paper-out status";
  ASSERT_EQ(Rig.Run("cancel " + std::to_string(Stuck)), 0);
  ASSERT_TRUE(PaperOut.WaitFinal());
  const auto Cancelled = PaperOut.Snapshot().back().Status;
  EXPECT_EQ(Cancelled["state"], psPendingDeletion) << Cancelled.dump();
  EXPECT_EQ(Cancelled["state-description"], "Job canceled.");
  Rig.Run("lpadmin -x " + Empty);
}

TEST_F(PrintJobsWatcherTest, AJobThatEndedBeforeTheWatcherSawItStillGetsItsFinalStatus) {
  // With the watcher stopped, the job below runs from start to end without an event being seen.
  Watcher.Stop();
  const int Id = PrintRaw(Rig.Raw(), "ended-unseen");
  ASSERT_GT(Id, 0);
  // The IPP states from cancelled upwards are the ended ones: cancelled, aborted, completed. The
  // watcher must not start earlier, or it could still catch the job alive.
  ASSERT_GE(WaitForJobEnd(Id), IPP_JSTATE_CANCELED);
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  TStatusRecorder Recorder;
  Watcher.RegisterJob(Id, Recorder.Event());
  ASSERT_TRUE(Recorder.WaitFinal(5s));
  const auto Calls = Recorder.Snapshot();
  // One status and no more: the phases nobody saw are not made up afterwards.
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Status["name"], "ended-unseen");
  EXPECT_EQ(Calls[0].Status["state-description"], "Job completed.");
}

TEST_F(PrintJobsWatcherTest, FindsJobsByDocumentNameNewestFirstAndForgetsTheOldest) {
  // Letter case matters: "report" finds the older lower-case name, not the newer upper-case one.
  const int Lower = CreateHeldJob(Rig.Basic(), "/tmp/report.pdf");
  const int Upper = CreateHeldJob(Rig.Basic(), "REPORT.PDF");
  // The upper-case job is the newer one, so once it is found the older one is expected to be known
  // too and can be looked up without another wait.
  ASSERT_TRUE(WaitFor([&] { return Watcher.FindJobIdByDocumentName("REPORT") != 0; }));
  // The job was named "/tmp/report.pdf": the search matches without the directory and the
  // extension.
  EXPECT_EQ(Watcher.FindJobIdByDocumentName("report"), static_cast<uint32_t>(Lower));
  EXPECT_EQ(Watcher.FindJobIdByDocumentName("REPORT"), static_cast<uint32_t>(Upper));
  // 0 stands for not found, which is why the wait above compares with it.
  EXPECT_EQ(Watcher.FindJobIdByDocumentName("no such document"), 0u);

  // 200 newer jobs push the first one out of the cache.
  std::vector<int> Jobs;
  // The jobs are held, so they stay in the queue and none leaves the cache by finishing. With the
  // two above, 202 jobs exist, and the first one has to give way.
  for (int I = 0; I < 200; ++I) {
    Jobs.push_back(CreateHeldJob(Rig.Basic(), "filler-" + std::to_string(I)));
    ASSERT_GT(Jobs.back(), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return Watcher.FindJobIdByDocumentName("filler-199") != 0; }));
  EXPECT_EQ(Watcher.FindJobIdByDocumentName("report"), 0u);
  // The names count from 0, so filler-150 is Jobs[150]. It shows that the cache dropped its oldest
  // entries and was not simply emptied.
  EXPECT_EQ(Watcher.FindJobIdByDocumentName("filler-150"), static_cast<uint32_t>(Jobs[150]));
  // Held jobs do not end by themselves. The last argument, 1, purges them from the server instead
  // of just cancelling them.
  for (int Id : Jobs) cupsCancelJob2(CUPS_HTTP_DEFAULT, Rig.Basic().c_str(), Id, 1);
  cupsCancelJob2(CUPS_HTTP_DEFAULT, Rig.Basic().c_str(), Lower, 1);
  cupsCancelJob2(CUPS_HTTP_DEFAULT, Rig.Basic().c_str(), Upper, 1);
}

TEST_F(PrintJobsWatcherTest, StopsAtOnceWhileWaiting) {
  // Gives the watcher time to settle into its wait for events, so that Stop has something to
  // interrupt.
  std::this_thread::sleep_for(100ms);
  const auto Begin = std::chrono::steady_clock::now();
  Watcher.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 1s);
  // A restart depends on this: waiting for Subscribed after a new Start would return at once if
  // the old value stayed true.
  EXPECT_FALSE(Watcher.Subscribed());
}

}  // namespace
}  // namespace zelvio::test
