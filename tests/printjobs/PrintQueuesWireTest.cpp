// The print threads as pages meet them: a queue per destination, every job
// from its queue's defaults, one request per file, a print server that does
// not answer. Packages over a real TLS WebSocket to the whole service,
// printing on the private CUPS server.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "KindsTestSupport.h"
#include "core/ScopeGuard.h"
#include "core/UniqueFd.h"
#include "printers/PrintJobStatus.h"
#include "support/CupsRig.h"
#include "support/JobMessages.h"
#include "support/Packages.h"
#include "support/RigWireTest.h"
#include "support/ServiceRig.h"
#include "support/TcpSink.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string PngPicture(int Width, int Height) { return SolidPng(Width, Height, 0.2, 0.4, 0.6); }

// The first page's size of a PDF in points ("612 x 792").
std::string PageSize(const std::string& Pdf) {
  const std::string Info = Shell("pdfinfo " + Quoted(Pdf));
  const auto At = Info.find("Page size:");
  if (At == std::string::npos) return {};
  std::istringstream Line(Info.substr(At + 10));
  double W = 0, H = 0;
  std::string X;
  Line >> W >> X >> H;
  return std::to_string(static_cast<int>(W + 0.5)) + " x " +
         std::to_string(static_cast<int>(H + 0.5));
}

// A TCP printer that takes the connection and never reads: its tiny
// receive buffer fills at once and the sender waits.
class TDeafPrinter {
 public:
  TDeafPrinter() {
    Fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int Small = 4096;
    setsockopt(Fd.Get(), SOL_SOCKET, SO_RCVBUF, &Small, sizeof(Small));
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof(A);
    if (bind(Fd.Get(), reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 ||
        getsockname(Fd.Get(), reinterpret_cast<sockaddr*>(&A), &L) != 0 || listen(Fd.Get(), 4) != 0)
      throw std::runtime_error("cannot listen");
    Port = ntohs(A.sin_port);
  }
  TUniqueFd Fd;
  uint16_t Port = 0;
};

// The rig's cupsd stopped (SIGSTOP) until Resume or the end of the scope:
// it takes connections and answers nothing.
class TFrozenCups {
 public:
  TFrozenCups() {
    std::ifstream In(TCupsRig::Get().Dir() + "/run/cupsd.pid");
    In >> Pid;
    if (Pid > 0) kill(Pid, SIGSTOP);
  }
  ~TFrozenCups() { Resume(); }
  void Resume() {
    if (Pid > 0) kill(Pid, SIGCONT);
    Pid = 0;
  }
  bool Frozen() const { return Pid > 0; }

 private:
  pid_t Pid = 0;
};

class PrintQueuesWireTest : public TRigWireTest {};

TEST_F(PrintQueuesWireTest, APortThatIsNotThereAndAPrinterThatDoesNotReadHoldOnlyThemselves) {
  const auto& Cups = TCupsRig::Get();
  TDeafPrinter Deaf;
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);
  const json Serial = {{"type", 3},         {"port", "/dev/ttyZelvioMissing"},
                       {"baud_rate", 9600}, {"data_bits", 0},
                       {"flow_control", 0}, {"parity", 0},
                       {"stop_bits", 0}};
  Page.SendBinary(JobFrame(Package("waits for its port", Serial.dump()), "serial01"));
  const json Network = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", Deaf.Port}};
  Page.SendBinary(JobFrame(Package(std::string(8 << 20, 'N'), Network.dump()), "deafnet1"));
  // Both have begun: their destinations wait.
  ASSERT_FALSE(ReadRequest(Page, "serial01", 2s).empty());
  std::this_thread::sleep_for(500ms);

  // Another page's raw job to a CUPS queue prints at once.
  const json Raw = {{"type", 1}, {"name", Cups.Raw()}};
  const auto Sent = Clock::now();
  Other.SendBinary(JobFrame(Package("PCC=2|other page\n", Raw.dump()), "rawnext1"));
  Clock::duration FirstStatus{};
  std::vector<json> Messages;
  while (Clock::now() - Sent < 30s) {
    const auto M = Other.Read(30s);
    if (M.Kind != TWsKind::wkText) break;
    json J = json::parse(M.Data);
    if (J.value("id", "") != "rawnext1") continue;
    if (IsStatus(J) && FirstStatus == Clock::duration{}) FirstStatus = Clock::now() - Sent;
    Messages.push_back(J);
    if (J.value("last", false)) break;
  }
  ASSERT_NE(FirstStatus, Clock::duration{}) << ::testing::PrintToString(Messages);
  EXPECT_LT(FirstStatus, 5s);
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << Messages.back();
  // The copies are one spooler job with its copy count, and no status is
  // sent twice in a row.
  const auto Jobs = SpoolerJobs(Messages);
  ASSERT_EQ(Jobs.size(), 1u);
  EXPECT_EQ(JobCopies(Jobs[0]), 2);
  const auto S = Statuses(Messages);
  for (size_t I = 1; I < S.size(); ++I) EXPECT_NE(S[I].dump(), S[I - 1].dump()) << I;

  // The waiting jobs give up when the service stops; nothing hangs.
  const auto Stop = Clock::now();
  Rig->Stop();
  EXPECT_LT(Clock::now() - Stop, 5s);
}

TEST_F(PrintQueuesWireTest, TwoQueuesPrintPicturesSideBySide) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);
  std::vector<TZipEntry> Entries;
  const std::string Png = PngPicture(1200, 900);
  for (int I = 1; I <= 12; ++I)
    Entries.push_back({std::to_string(I) + ",1,side" + std::to_string(I) + ".png", Png, true});
  const std::string Zip = MakeZip(Entries);
  Page.SendBinary(
      JobFrame(Package(Zip, json{{"type", 1}, {"name", Cups.Office()}}.dump()), "office01"));
  Other.SendBinary(
      JobFrame(Package(Zip, json{{"type", 1}, {"name", Cups.Basic()}}.dump()), "basic001"));
  std::vector<json> A, B;
  std::thread Reader([&] { B = ReadRequest(Other, "basic001", 120s); });
  A = ReadRequest(Page, "office01", 120s);
  Reader.join();
  ASSERT_TRUE(EndedWith(A, "ClientPrintJob done")) << ::testing::PrintToString(Errors(A));
  ASSERT_TRUE(EndedWith(B, "ClientPrintJob done")) << ::testing::PrintToString(Errors(B));
  const auto JobsA = SpoolerJobs(A), JobsB = SpoolerJobs(B);
  ASSERT_EQ(JobsA.size(), 12u);
  ASSERT_EQ(JobsB.size(), 12u);
  // CUPS numbers jobs as they are created: side by side, each queue's jobs
  // were created while the other's were.
  const auto [MinA, MaxA] = std::minmax_element(JobsA.begin(), JobsA.end());
  const auto [MinB, MaxB] = std::minmax_element(JobsB.begin(), JobsB.end());
  EXPECT_LT(*MinB, *MaxA);
  EXPECT_LT(*MinA, *MaxB);
  // Each queue's files still in the order of the package.
  EXPECT_TRUE(std::is_sorted(JobsA.begin(), JobsA.end()));
  EXPECT_TRUE(std::is_sorted(JobsB.begin(), JobsB.end()));
}

TEST_F(PrintQueuesWireTest, EveryJobStartsFromItsQueuesDefaultsAndCarriesItsOwnName) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);
  // A job with a paper that is not the queue's default...
  const std::string WithPaper = UniqueName("secret-invoice");
  const json Legal = {{"type", 1}, {"name", Cups.Office()}, {"paper", "Legal"}};
  Page.SendBinary(
      JobFrame(Package(MakeZip({{"1,1," + WithPaper + " PW=2 PO=P.png", PngPicture(300, 200)}}),
                       Legal.dump()),
               "paper001"));
  const auto First = ReadRequest(Page, "paper001", 60s);
  ASSERT_TRUE(EndedWith(First, "ClientPrintJob done")) << ::testing::PrintToString(Errors(First));
  // ... then another site's job with none, and a raw job.
  const std::string NoPaper = UniqueName("plain");
  const json Office = {{"type", 1}, {"name", Cups.Office()}};
  Other.SendBinary(
      JobFrame(Package(MakeZip({{"1,1," + NoPaper + ".png", PngPicture(300, 200)}}), Office.dump()),
               "nopaper1"));
  const auto Second = ReadRequest(Other, "nopaper1", 60s);
  ASSERT_TRUE(EndedWith(Second, "ClientPrintJob done")) << ::testing::PrintToString(Errors(Second));
  Other.SendBinary(
      JobFrame(Package("raw bytes\n", json{{"type", 1}, {"name", Cups.Raw()}}.dump()), "rawname1"));
  const auto Third = ReadRequest(Other, "rawname1", 60s);
  ASSERT_TRUE(EndedWith(Third, "ClientPrintJob done")) << ::testing::PrintToString(Errors(Third));

  // The spooler jobs' names as CUPS reports them: the file's own name
  // without the fields and markers, and the raw package's.
  const auto Ids = std::vector<int>{SpoolerJobs(First).at(0), SpoolerJobs(Second).at(0),
                                    SpoolerJobs(Third).at(0)};
  const std::vector<std::string> Names = {WithPaper + ".png", NoPaper + ".png", "raw"};
  const std::vector<json> Firsts = {Statuses(First).at(0), Statuses(Second).at(0),
                                    Statuses(Third).at(0)};
  for (size_t I = 0; I < Ids.size(); ++I) EXPECT_EQ(Firsts[I]["name"], Names[I]) << Firsts[I];
  // What reached the printer: Legal, then the queue's own default (Letter).
  const std::string Kept1 = KeptOfficeDocument(Ids[0], Names[0]);
  const std::string Kept2 = KeptOfficeDocument(Ids[1], Names[1]);
  ASSERT_FALSE(Kept1.empty());
  ASSERT_FALSE(Kept2.empty());
  EXPECT_EQ(PageSize(Kept1), "612 x 1008");
  EXPECT_EQ(PageSize(Kept2), "612 x 792");
}

TEST_F(PrintQueuesWireTest, ANetworkPrinterJobEndsWhenItsBytesAreWritten) {
  TTcpSink Printer;
  TWsTestClient Page;
  Open(Page);
  const std::string Commands(70000, 'Z');
  const json Target = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", Printer.Port()}};
  Page.SendBinary(JobFrame(Package("PCC=2|" + Commands, Target.dump()), "netdone1"));
  const auto Messages = ReadRequest(Page, "netdone1", 30s);
  ASSERT_EQ(Messages.size(), 3u) << ::testing::PrintToString(Messages);
  EXPECT_TRUE(IsResult(Messages[0], "Parsing OK. Starting printing"));
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJob done"));
  // Every byte was written before the last message; the printer's reader
  // may take a moment to count them.
  for (auto Until = std::chrono::steady_clock::now() + 10s;
       Printer.Count() < 2 * Commands.size() && std::chrono::steady_clock::now() < Until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Printer.Count(), 2 * Commands.size());
}

TEST_F(PrintQueuesWireTest, APrintServerThatDoesNotAnswerFailsTheJobAndTheNextOnePrints) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  const json Raw = {{"type", 1}, {"name", Cups.Raw()}};
  {
    TFrozenCups Frozen;
    ASSERT_TRUE(Frozen.Frozen());
    const auto Sent = Clock::now();
    Page.SendBinary(JobFrame(Package("frozen\n", Raw.dump()), "frozen01"));
    const auto Failed = ReadRequest(Page, "frozen01", 30s);
    EXPECT_LT(Clock::now() - Sent, 15s);
    Frozen.Resume();
    EXPECT_EQ(Errors(Failed),
              std::vector<std::string>{"Job cancelled: The print server did not answer in time."})
        << ::testing::PrintToString(Failed);
    ASSERT_FALSE(Failed.empty());
    EXPECT_TRUE(Failed.back().value("last", false));
  }
  // Without a restart.
  Page.SendBinary(JobFrame(Package("thawed\n", Raw.dump()), "thawed01"));
  const auto Printed = ReadRequest(Page, "thawed01", 60s);
  EXPECT_TRUE(EndedWith(Printed, "ClientPrintJob done")) << ::testing::PrintToString(Printed);
}

TEST_F(PrintQueuesWireTest, AQueueAddedWhileTheServiceRunsIsPrintedToAtOnce) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  // A job before it exists fails with the printer layer's message...
  const std::string Queue = UniqueName("Added");
  const json Target = {{"type", 1}, {"name", Queue}};
  Page.SendBinary(JobFrame(Package("too early\n", Target.dump()), "early001"));
  const auto Early = ReadRequest(Page, "early001", 30s);
  EXPECT_EQ(Errors(Early),
            std::vector<std::string>{"Job cancelled: Printer \"" + Queue + "\" doesn't exist."});
  // ... and once it is there, the next job prints on it.
  Cups.AddRawQueue(Queue);
  const TScopeGuard Remove([&Cups, Queue] { Cups.RemoveQueue(Queue); });
  Page.SendBinary(JobFrame(Package("in time\n", Target.dump()), "intime01"));
  const auto Printed = ReadRequest(Page, "intime01", 60s);
  ASSERT_TRUE(EndedWith(Printed, "ClientPrintJob done")) << ::testing::PrintToString(Printed);
  ASSERT_FALSE(Statuses(Printed).empty());
  EXPECT_EQ(Statuses(Printed).front()["printer"], Queue);
}

TEST_F(PrintQueuesWireTest, DefaultPrinterJobsPrintInTheOrderOfTheDefaultQueue) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  const json Default = {{"type", 0}};
  // A first job to the default printer learns which queue that is.
  Page.SendBinary(JobFrame(
      Package(MakeZip({{"1,1,first.png", PngPicture(200, 100)}}), Default.dump()), "deflt100"));
  ASSERT_TRUE(EndedWith(ReadRequest(Page, "deflt100", 60s), "ClientPrintJob done"));
  // Then to the default printer, by its name, and to the default printer
  // again: one queue, so CUPS gets them in the order they were sent.
  const json ByName = {{"type", 1}, {"name", Cups.DefaultQueue()}};
  const std::vector<json> Targets = {Default, ByName, Default};
  const std::string Png = PngPicture(200, 100);
  for (size_t I = 0; I < Targets.size(); ++I)
    Page.SendBinary(JobFrame(
        Package(MakeZip({{"1,1,order" + std::to_string(I) + ".png", Png}}), Targets[I].dump()),
        "deflt00" + std::to_string(I)));
  // The page's messages, by request, until all three have ended.
  std::map<std::string, std::vector<json>> ById;
  size_t Ended = 0;
  const auto Deadline = Clock::now() + 60s;
  while (Ended < Targets.size() && Clock::now() < Deadline) {
    const auto M = Page.Read(10s);
    if (M.Kind != TWsKind::wkText) break;
    json J = json::parse(M.Data);
    if (J.value("last", false)) ++Ended;
    ById[J.value("id", "")].push_back(std::move(J));
  }
  std::vector<int> Jobs;
  for (size_t I = 0; I < Targets.size(); ++I) {
    const auto& Messages = ById["deflt00" + std::to_string(I)];
    ASSERT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << ::testing::PrintToString(Messages);
    const auto S = Statuses(Messages);
    ASSERT_FALSE(S.empty());
    EXPECT_EQ(S.front()["printer"], Cups.DefaultQueue());
    Jobs.push_back(S.front()["id"].get<int>());
  }
  EXPECT_TRUE(std::is_sorted(Jobs.begin(), Jobs.end())) << ::testing::PrintToString(Jobs);
}

TEST_F(PrintQueuesWireTest, AGroupWhoseJobsAllFailStillEnds) {
  TWsTestClient Page;
  Open(Page);
  // A port nobody listens on: the connection is refused at once.
  int Closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof(A);
  ASSERT_EQ(bind(Closed, reinterpret_cast<sockaddr*>(&A), sizeof(A)), 0);
  ASSERT_EQ(getsockname(Closed, reinterpret_cast<sockaddr*>(&A), &L), 0);
  const int Port = ntohs(A.sin_port);
  close(Closed);
  const json Bad = {{"type", "1"}};
  const json Refused = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", Port}};
  Page.SendBinary(
      GroupFrame({Package("ignored", Bad.dump()), Package("refused", Refused.dump())}, "allfail1"));
  const auto Messages = ReadRequest(Page, "allfail1", 30s);
  const auto E = Errors(Messages);
  ASSERT_EQ(E.size(), 2u) << ::testing::PrintToString(Messages);
  EXPECT_EQ(E[0], "Job 0 cancelled: ClientPrintJob parsing error: Invalid printer type");
  EXPECT_EQ(E[1].rfind("Job 1 cancelled: Could not connect to the network printer.", 0), 0u)
      << E[1];
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJobGroup done")) << Messages.back();
}

json CancelRequest(const std::string& Id, const json& Target) {
  return {{"id", Id}, {"type", "print_job_cancel"}, {"data", json{{"request_id", Target}}.dump()}};
}

const char* const CancelledText = "Job cancelled: The print request was cancelled by its page.";

TEST_F(PrintQueuesWireTest, APageCancelsItsOwnQueuedAndRunningRequestsAndNoOtherPagesOnes) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);

  // Queued: two spooler jobs waiting on a stopped queue.
  const std::string Queue = Cups.AddRawQueue(UniqueName("Held"));
  const TScopeGuard Remove([&Cups, Queue] { Cups.RemoveQueue(Queue); });
  ASSERT_EQ(Cups.Run("cupsdisable '" + Queue + "'"), 0);
  const std::string Zip =
      MakeZip({{"1,1,first.txt", "first\n", true}, {"1,1,second.txt", "second\n", true}});
  Page.SendBinary(JobFrame(Package(Zip, json{{"type", 1}, {"name", Queue}}.dump()), "queued01"));
  std::vector<json> Queued;
  const auto Deadline = Clock::now() + 30s;
  while (SpoolerJobs(Queued).size() < 2 && Clock::now() < Deadline) {
    const auto M = Page.Read(30s);
    ASSERT_EQ(M.Kind, TWsKind::wkText);
    Queued.push_back(json::parse(M.Data));
    ASSERT_FALSE(Queued.back().value("last", false)) << ::testing::PrintToString(Queued);
  }
  ASSERT_EQ(SpoolerJobs(Queued).size(), 2u) << ::testing::PrintToString(Queued);

  // Another page can neither see nor cancel it; nor can an unknown id.
  const std::vector<std::pair<json, std::string>> Refusals = {
      {"queued01", "Error: No print request \"queued01\" of this page is in progress."},
      {"nosuchid", "Error: No print request \"nosuchid\" of this page is in progress."},
      {42, "Error: A cancel request names its print request in \"request_id\"."},
  };
  for (const auto& [Target, Text] : Refusals) {
    Other.SendText(CancelRequest("othercan", Target).dump());
    EXPECT_EQ(Errors(ReadRequest(Other, "othercan", 10s)), std::vector<std::string>{Text})
        << Target;
  }

  Page.SendText(CancelRequest("cancel01", "queued01").dump());
  auto Messages = ReadRequests(Page, {"cancel01", "queued01"});
  const std::vector<int> Cancelled = SpoolerJobs(Queued);
  const auto Reply = OfRequest(Messages, "cancel01");
  EXPECT_TRUE(EndedWith(Reply, "Print request cancelled")) << ::testing::PrintToString(Reply);
  for (const auto& M : OfRequest(Messages, "queued01")) Queued.push_back(M);
  EXPECT_TRUE(EndedWith(Queued, "ClientPrintJob done")) << ::testing::PrintToString(Queued);
  EXPECT_EQ(Errors(Queued), std::vector<std::string>{CancelledText});
  // Both spooler jobs ended as cancelled, and their last statuses say so.
  for (const int Id : Cancelled) EXPECT_EQ(JobState(Id), IPP_JSTATE_CANCELED) << Id;
  std::map<int, json> Last;
  for (const auto& S : Statuses(Queued)) Last[S["id"].get<int>()] = S;
  ASSERT_EQ(Last.size(), 2u);
  for (const auto& [Id, S] : Last) {
    EXPECT_EQ(S["state-description"], "Job canceled.") << S;
    EXPECT_EQ(S["state"], psPendingDeletion) << S;
  }

  // A finished request cannot be cancelled.
  Page.SendText(CancelRequest("cancel02", "queued01").dump());
  EXPECT_EQ(Errors(ReadRequest(Page, "cancel02", 10s)),
            std::vector<std::string>{
                "Error: No print request \"queued01\" of this page is in progress."});

  // Running: the first file of two is being written to a printer that never
  // reads. It is given up at once and the second one never starts.
  TDeafPrinter Deaf;
  const std::string Big(8 << 20, 'N');
  const std::string Two = MakeZip({{"1,1,one.prn", Big, true}, {"1,1,two.prn", Big, true}});
  const json Network = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", Deaf.Port}};
  Page.SendBinary(JobFrame(Package(Two, Network.dump()), "running1"));
  const auto Started = Page.Read(10s);  // "Parsing OK"
  ASSERT_EQ(Started.Kind, TWsKind::wkText);
  ASSERT_EQ(json::parse(Started.Data).value("id", ""), "running1");
  pollfd Wait{Deaf.Fd.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&Wait, 1, 10000), 1) << "the first file never connected";
  const int First = accept4(Deaf.Fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(First, 0);
  std::this_thread::sleep_for(300ms);
  const auto Sent = Clock::now();
  Page.SendText(CancelRequest("cancel03", "running1").dump());
  Messages = ReadRequests(Page, {"cancel03", "running1"});
  EXPECT_LT(Clock::now() - Sent, 5s);
  EXPECT_TRUE(EndedWith(OfRequest(Messages, "cancel03"), "Print request cancelled"));
  const auto Running = OfRequest(Messages, "running1");
  EXPECT_TRUE(EndedWith(Running, "ClientPrintJob done")) << ::testing::PrintToString(Running);
  EXPECT_EQ(Errors(Running), std::vector<std::string>{CancelledText});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(poll(&Wait, 1, 0), 0);  // the second file never connects
  close(First);
}

}  // namespace
