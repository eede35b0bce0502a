// Print jobs as a page sends them: packages over a real TLS WebSocket to the
// whole service, printing on the private CUPS server, a TCP listener, a
// pseudo-terminal and a FIFO.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "KindsTestSupport.h"
#include "OfficeTestSupport.h"
#include "WPDFTestSupport.h"
#include "core/KorUtils.h"
#include "support/CupsRig.h"
#include "support/JobMessages.h"
#include "support/Packages.h"
#include "support/RigWireTest.h"
#include "support/ServiceRig.h"
#include "support/TcpSink.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Binary mode keeps CR LF pairs and zero bytes as they are, so callers can compare print output
// byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Builds a JPEG of one flat colour in memory, so no sample picture has to be kept on disk.
std::string JpegPicture(int Width, int Height) {
  GdkPixbuf* P = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, Width, Height);
  gdk_pixbuf_fill(P, 0x336699ff);
  gchar* Buffer = nullptr;
  gsize Size = 0;
  // The first null asks for no error details, the second ends the variable list of save options
  // and has to stay last.
  gdk_pixbuf_save_to_buffer(P, &Buffer, &Size, "jpeg", nullptr, nullptr);
  // The size is passed on because JPEG data holds zero bytes, at which a plain C string would end.
  // The bytes are copied before the buffer goes back to GLib with g_free.
  std::string Out(Buffer, Size);
  g_free(Buffer);
  g_object_unref(P);
  return Out;
}

// Fixture for the print job tests. Its helpers look into the service's temporary folder from the
// same process and poll for results, since files appear and vanish on the service's own threads.
class PrintJobWireTest : public TRigWireTest {
 protected:
  std::string PrivateTemp() const {
    // The folder the service in this process uses.
    std::string Private = TempFolder();
    // Drops the final character of TempFolder(), which therefore must not be empty.
    Private.pop_back();
    return Private;
  }
  // Bare names, not paths. A folder that does not exist gives an empty list, so to the callers it
  // counts as nothing left behind.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> Names;
    if (!std::filesystem::exists(PrivateTemp())) return Names;
    for (const auto& E : std::filesystem::directory_iterator(PrivateTemp()))
      Names.push_back(E.path().filename().string());
    return Names;
  }
  // What the jobs left behind. The page's connection may keep a message
  // file of its own, empty between messages, until it closes: it keeps one
  // when no job still held its last message as it moved on, which depends
  // on timing. A job file is never empty.
  std::vector<std::string> JobLeftovers() const {
    std::vector<std::string> Names;
    for (const auto& Name : TempEntries()) {
      const std::filesystem::path Path = PrivateTemp() / std::filesystem::path(Name);
      std::error_code Ec;
      // An entry is passed over only if all three hold: the name begins with "tmpfile", it is a
      // regular file, and its size is 0. The error code overloads do not throw when a file
      // vanishes between listing and check; that name is then reported once and is gone at the
      // next poll.
      const bool OwnBuffer = Name.rfind("tmpfile", 0) == 0 &&
                             std::filesystem::is_regular_file(Path, Ec) &&
                             std::filesystem::file_size(Path, Ec) == 0;
      if (!OwnBuffer) Names.push_back(Name);
    }
    return Names;
  }
  // Polls every 10 ms and tests the condition before the clock, so it is evaluated at least once,
  // and a last time after the final sleep. The steady clock keeps the timeout right if the system
  // time is changed meanwhile.
  bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 10s) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// Sends one raw package with a copy count and checks three things in turn: the messages to the
// page, the bytes the raw queue wrote, and the clean-up of the temporary folder.
TEST_F(PrintJobWireTest, RawPackageWithCopiesPrintsEveryCopyWithoutThePrefixAndEndsWhenTheJobEnds) {
  const auto& Cups = TCupsRig::Get();
  // The raw queue's output files outlive a single test, so the checks below count from this number
  // instead of from zero.
  const size_t Before = Cups.RawOutputFiles().size();
  TWsTestClient Page;
  Open(Page);
  // The "PCC=9|" in the middle is part of the data: only a prefix at the very start counts, so it
  // must come out on paper unchanged and must not alter the number of copies.
  const std::string Commands = "^XA^FO50,50^FDZelvio|PCC=9|^FS^XZ\r\n";
  const json Printer = {{"type", 1}, {"name", Cups.Raw()}};
  Page.SendBinary(JobFrame(Package("PCC=3|" + Commands, Printer.dump()), "rawjob01"));

  const auto Messages = ReadRequest(Page, "rawjob01");
  ASSERT_GE(Messages.size(), 2u);
  EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing")) << Messages.front();
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << Messages.back();
  // One spooler job with the copy count, followed to its end.
  std::set<uint32_t> Jobs, Ended;
  for (const auto& S : Statuses(Messages)) {
    Jobs.insert(S["id"].get<uint32_t>());
    if (!S["date-completed"].is_null()) Ended.insert(S["id"].get<uint32_t>());
  }
  EXPECT_EQ(Jobs.size(), 1u);
  EXPECT_EQ(Ended, Jobs);
  // The three copies on the wire, each the commands as sent after the prefix.
  ASSERT_TRUE(WaitUntil([&] { return Cups.RawOutputFiles().size() >= Before + 1; }));
  const auto Files = Cups.RawOutputFiles();
  ASSERT_EQ(Files.size(), Before + 1);
  EXPECT_EQ(ReadFile(Files.back()), Commands + Commands + Commands);
  // The job file and the message's file are gone.
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
}

TEST_F(PrintJobWireTest, ZipOfPicturesAndTextPrintsEveryFileInOrderOnTheOfficePrinter) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  // The archive lists position 3 first, then 1 and 2. Printing must follow the leading number of
  // each name, so label, photo, notes is expected, not the archive's own order.
  const std::string Zip = MakeZip({{"3,1,notes.txt", "Zelvio prints plain text.\n"},
                                   {"1,1,label PW=2 PH=1 PX=0.5 PY=0.5.png", SolidPng(200, 100)},
                                   {"2,1,photo.jpg", JpegPicture(300, 200)}});
  const json Printer = {{"type", 1}, {"name", Cups.Office()}, {"paper", "A4"}};
  Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), "zipjob01"));

  const auto Messages = ReadRequest(Page, "zipjob01", 60s);
  ASSERT_FALSE(Messages.empty());
  EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing")) << Messages.front();
  // An assertion, since the statuses examined next are complete only if the job ran to its end.
  ASSERT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << Messages.back();
  // Spooled in the order of the entries' positions (first statuses).
  std::vector<std::string> Names;
  for (const auto& S : Statuses(Messages)) {
    const std::string Name = S["name"].is_string() ? S["name"].get<std::string>() : "";
    // A job sends several statuses, so each name is kept once, at its first appearance. A std::set
    // would sort the names and lose the order this test is about.
    if (std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
  }
  // Guards the three index accesses that follow.
  ASSERT_GE(Names.size(), 3u);
  EXPECT_NE(Names[0].find("label"), std::string::npos) << Names[0];
  EXPECT_NE(Names[1].find("photo"), std::string::npos) << Names[1];
  EXPECT_NE(Names[2].find("notes"), std::string::npos) << Names[2];
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
}

// The second of three entries has a picture's extension but no picture in it. The job must report
// the error, close the request and leave the third entry unprinted.
TEST_F(PrintJobWireTest, AFileThatFailsCancelsTheRestOfTheJob) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  const std::string Zip = MakeZip({{"1,1,first.txt", "first\n"},
                                   {"2,1,broken.png", "this is not a picture"},
                                   {"3,1,third.txt", "third\n"}});
  const json Printer = {{"type", 1}, {"name", Cups.Office()}};
  Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), "failjob1"));

  const auto Messages = ReadRequest(Page, "failjob1");
  ASSERT_GE(Messages.size(), 3u);
  EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing"));
  const auto Error = std::find_if(Messages.begin(), Messages.end(),
                                  [](const json& M) { return M.value("type", "") == "error"; });
  ASSERT_NE(Error, Messages.end());
  // A search from position 0 that returns 0 means "starts with"; the reason after the prefix is
  // left open.
  EXPECT_EQ((*Error)["data"].get<std::string>().rfind("Job cancelled: ", 0), 0u) << *Error;
  EXPECT_TRUE(Messages.back().value("last", false));
  // No status may carry the third file's name. Nothing is demanded of first.txt, which comes
  // before the failure.
  for (const auto& S : Statuses(Messages))
    EXPECT_EQ(S["name"].get<std::string>().find("third"), std::string::npos);
}

TEST_F(PrintJobWireTest, AGroupGoesOnAfterAJobFailsAndTagsEveryMessageWithItsJob) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  // The type is the string "1" where the valid printer below has the number 1, and this alone
  // makes the package invalid.
  const json Bad = {{"type", "1"}};
  const json Raw = {{"type", 1}, {"name", Cups.Raw()}};
  Page.SendBinary(
      GroupFrame({Package("ignored", Bad.dump()), Package("group raw\n", Raw.dump())}, "group001"));

  const auto Messages = ReadRequest(Page, "group001");
  ASSERT_GE(Messages.size(), 3u);
  EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing"));
  EXPECT_EQ(Messages[1].value("type", ""), "error");
  // Jobs in a group are numbered from 0: the invalid package is job 0, the raw one job 1, which is
  // the index expected in the statuses below.
  EXPECT_EQ(Messages[1].value("data", ""),
            "Job 0 cancelled: ClientPrintJob parsing error: Invalid printer type");
  const auto S = Statuses(Messages);
  // Without this check the loop would pass on an empty list and prove nothing about the tags.
  ASSERT_FALSE(S.empty());
  for (const auto& Status : S) EXPECT_EQ(Status["client_job_index"], 1) << Status;
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJobGroup done")) << Messages.back();
}

// Runs each unreadable PDF as a request of its own on a fresh connection, and expects an error
// that carries the print system's reason, followed by the closing message and no "done".
TEST_F(PrintJobWireTest, APdfThePrintSystemCannotReadEndsInAnErrorWithItsReason) {
  // Handed to CUPS as they are: its filter stops the job, whose own message
  // says why.
  const auto& Cups = TCupsRig::Get();
  TTempDir Dir;
  MakeTestPdf(Dir / "good.pdf", {{612, 792}});
  const std::string Good = ReadFile(Dir / "good.pdf");
  // Makes a copy that needs a password to open, with a 256-bit key. The exit status decides: if
  // qpdf is absent or fails, this case is left out and the test ends as skipped.
  const bool Locked = std::system(("qpdf --encrypt user owner 256 -- " + Quoted(Dir / "good.pdf") +
                                   " " + Quoted(Dir / "locked.pdf") + " 2>/dev/null")
                                      .c_str()) == 0;
  struct TCase {
    const char* Name;
    std::string Bytes;
    const char* Reason;  // in CUPS's message
  };
  // A PDF keeps its trailer at the end of the file, so the first half of the bytes lacks it, and
  // the message has to mention that word.
  std::vector<TCase> Cases = {{"truncated", Good.substr(0, Good.size() / 2), "trailer"}};
  if (Locked) Cases.push_back({"locked", ReadFile(Dir / "locked.pdf"), "password"});
  const json Printer = {{"type", 1}, {"name", Cups.Office()}};
  int N = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TWsTestClient Page;
    Open(Page);
    // Gives "badpdf01", then "badpdf02": eight characters, like the other identifiers framed in
    // these tests.
    const std::string Id = "badpdf0" + std::to_string(++N);
    const std::string Zip = MakeZip({{std::string("1,1,") + Case.Name + ".pdf", Case.Bytes}});
    Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), Id));
    const auto Messages = ReadRequest(Page, Id);
    ASSERT_GE(Messages.size(), 2u);
    EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing"));
    // The error, then the request's last message.
    EXPECT_TRUE(Messages.back().value("last", false)) << Messages.back();
    // The error is expected directly before the closing message. The size check above ensures that
    // this index exists.
    const json& Error = Messages[Messages.size() - 2];
    ASSERT_EQ(Error.value("type", ""), "error") << Error;
    const std::string Text = Error["data"].get<std::string>();
    EXPECT_EQ(Text.rfind("Print job ", 0), 0u) << Text;
    EXPECT_NE(Text.find(": The print system stopped the job: "), std::string::npos) << Text;
    EXPECT_NE(Text.find(Case.Reason), std::string::npos) << Text;
    // Its job-state-reasons ("job-stopped", "job-completed-with-errors").
    EXPECT_NE(Text.find(" (job-"), std::string::npos) << Text;
    for (const auto& M : Messages) EXPECT_FALSE(IsResult(M, "ClientPrintJob done"));
    EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); })) << JobLeftovers().size();
  }
  // Comes after the loop, so the truncated case has already been tested; a check that failed there
  // still makes the whole test fail.
  if (!Locked) GTEST_SKIP() << "qpdf is not installed: only the truncated PDF was tried";
}

// Here job 0 parses well and fails only in the print system. Its error therefore starts with "Job
// 0: Print job ", whereas a job rejected while parsing gives "Job 0 cancelled: ". In both cases
// the group goes on to its end.
TEST_F(PrintJobWireTest, AGroupTellsWhichJobThePrintSystemStoppedAndGoesOn) {
  const auto& Cups = TCupsRig::Get();
  TTempDir Dir;
  MakeTestPdf(Dir / "good.pdf", {{612, 792}});
  const std::string Good = ReadFile(Dir / "good.pdf");
  TWsTestClient Page;
  Open(Page);
  const json Office = {{"type", 1}, {"name", Cups.Office()}};
  const json Raw = {{"type", 1}, {"name", Cups.Raw()}};
  const std::string Zip = MakeZip({{"1,1,cut.pdf", Good.substr(0, Good.size() / 2)}});
  Page.SendBinary(GroupFrame(
      {Package(Zip, Office.dump()), Package("group raw after\n", Raw.dump())}, "badgrp01"));
  const auto Messages = ReadRequest(Page, "badgrp01");
  const auto Error = std::find_if(Messages.begin(), Messages.end(),
                                  [](const json& M) { return M.value("type", "") == "error"; });
  ASSERT_NE(Error, Messages.end());
  const std::string Text = (*Error)["data"].get<std::string>();
  EXPECT_EQ(Text.rfind("Job 0: Print job ", 0), 0u) << Text;
  EXPECT_NE(Text.find("The print system stopped the job: "), std::string::npos) << Text;
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJobGroup done")) << Messages.back();
}

TEST_F(PrintJobWireTest, ANetworkPrinterGetsEveryCopyAndTheRequestEndsWithTheLastByte) {
  TTcpSink Printer;
  TWsTestClient Page;
  Open(Page);
  // 70000 bytes is more than 64 KiB, so a copy does not fit into one buffer of that size; two
  // copies make 140000 bytes at the listener.
  const std::string Commands(70000, 'Z');
  const json Target = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", Printer.Port()}};
  Page.SendBinary(JobFrame(Package("PCC=2|" + Commands, Target.dump()), "netjob01"));
  EXPECT_TRUE(WaitUntil([&] { return Printer.Bytes().size() >= 2 * Commands.size(); }));
  // The wait ends at 140000 bytes or more; this comparison also catches surplus or reordered data.
  EXPECT_EQ(Printer.Bytes(), Commands + Commands);

  // No spooler job to wait for: the request is done, and its file gone.
  const auto Messages = ReadRequest(Page, "netjob01", 5s);
  // Exactly three messages, as no spooler statuses come in between. Only the first and the last
  // are checked for their text.
  ASSERT_EQ(Messages.size(), 3u) << ::testing::PrintToString(Messages);
  EXPECT_TRUE(IsResult(Messages[0], "Parsing OK. Starting printing"));
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJob done"));
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
}

TEST_F(PrintJobWireTest, SerialAndParallelPortsReceiveTheBytesAsSent) {
  // Serial: a pseudo-terminal.
  int Master = -1, Slave = -1;
  char SlaveName[128] = {};
  // Slave stays open until the end of the test. Were the service's descriptor the only one, its
  // closing would make reads on Master fail with EIO.
  ASSERT_EQ(openpty(&Master, &Slave, SlaveName, nullptr, nullptr), 0);
  // Parallel: a FIFO with a reader.
  TTempDir Dir;
  const std::string Fifo = Dir / "lp0";
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  // Both listed as the setting "ExtraDevicePaths" lists them.
  Rig->AllowDevice(SlaveName);
  Rig->AllowDevice(Fifo);
  std::string FromFifo;
  // Opening a FIFO for reading blocks until a writer opens it, hence the separate thread. The loop
  // ends when the last writer closes and read returns 0.
  std::thread Reader([&] {
    const int Fd = open(Fifo.c_str(), O_RDONLY);
    char Buf[4096];
    ssize_t N;
    while ((N = read(Fd, Buf, sizeof(Buf))) > 0) FromFifo.append(Buf, static_cast<size_t>(N));
    close(Fd);
  });

  TWsTestClient Page;
  Open(Page);
  const json Serial = {{"type", 3},      {"port", SlaveName}, {"baud_rate", 9600},
                       {"data_bits", 0}, {"flow_control", 0}, {"parity", 0},
                       {"stop_bits", 0}};
  Page.SendBinary(JobFrame(Package("PCC=2|serial bytes\n", Serial.dump()), "serial01"));
  const json Parallel = {{"type", 2}, {"port", Fifo}};
  // Sent before any reply to the serial job is read, so both requests can be under way on one
  // connection.
  Page.SendBinary(JobFrame(Package("parallel bytes\n", Parallel.dump()), "paral001"));

  const auto SerialMessages = ReadRequest(Page, "serial01", 5s);
  ASSERT_EQ(SerialMessages.size(), 3u) << ::testing::PrintToString(SerialMessages);
  EXPECT_TRUE(EndedWith(SerialMessages, "ClientPrintJob done"));
  std::string FromPty;
  const auto Deadline = std::chrono::steady_clock::now() + 5s;
  // Without this a read with no data would block, and the loop could not notice its deadline.
  fcntl(Master, F_SETFL, O_NONBLOCK);
  // 26 is two copies of "serial bytes\n" at 13 bytes each.
  while (FromPty.size() < 26 && std::chrono::steady_clock::now() < Deadline) {
    char Buf[256];
    const ssize_t N = read(Master, Buf, sizeof(Buf));
    if (N > 0)
      FromPty.append(Buf, static_cast<size_t>(N));
    else
      std::this_thread::sleep_for(10ms);
  }
  // A terminal's default output processing turns "\n" into "\r\n". Plain newlines here show that
  // the port was set to pass bytes unchanged.
  EXPECT_EQ(FromPty, "serial bytes\nserial bytes\n");
  // FromFifo is filled by the reader thread without a lock, so it may be looked at only after the
  // join.
  Reader.join();
  EXPECT_EQ(FromFifo, "parallel bytes\n");
  close(Master);
  close(Slave);
}

// A second package with the identifier of a job still printing was handed
// to that job, which ignored it: never printed, never answered. Now it is
// refused with an error, and the running job prints and ends as usual.
TEST_F(PrintJobWireTest, APackageWithTheIdOfARunningJobIsRefusedAndTheJobStillPrints) {
  const auto& Cups = TCupsRig::Get();
  const size_t Before = Cups.RawOutputFiles().size();
  TWsTestClient Page;
  Open(Page);
  const json Printer = {{"type", 1}, {"name", Cups.Raw()}};
  Page.SendBinary(JobFrame(Package("first\r\n", Printer.dump()), "reuse001"));
  // Sent at once, without waiting for a reply, so that the first job is still in progress when
  // this package arrives.
  Page.SendBinary(JobFrame(Package("second\r\n", Printer.dump()), "reuse001"));
  const auto Messages = ReadRequest(Page, "reuse001");
  size_t Refused = 0;
  for (const auto& M : Messages)
    if (M.value("type", "") == "error" &&
        M.value("data", "") ==
            "Error: A request with this ID is still in progress and takes no further messages")
      ++Refused;
  EXPECT_EQ(Refused, 1u) << ::testing::PrintToString(Messages);
  EXPECT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << Messages.back();
  ASSERT_TRUE(WaitUntil([&] { return Cups.RawOutputFiles().size() >= Before + 1; }));
  // The wait above returns with the first file. This pause gives a wrongly accepted second job
  // time to write its own, which the exact count would then reveal.
  std::this_thread::sleep_for(300ms);
  const auto Files = Cups.RawOutputFiles();
  ASSERT_EQ(Files.size(), Before + 1);
  EXPECT_EQ(ReadFile(Files.back()), "first\r\n");
}

TEST_F(PrintJobWireTest, AJobWaitingForItsPortStallsNoOtherPageAndStopsWithTheService) {
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);
  // A serial port that is not there (yet): the print thread keeps trying.
  const json Serial = {{"type", 3},         {"port", "/dev/ttyZelvioMissing"},
                       {"baud_rate", 9600}, {"data_bits", 0},
                       {"flow_control", 0}, {"parity", 0},
                       {"stop_bits", 0}};
  Page.SendBinary(JobFrame(Package("waits", Serial.dump()), "waiting1"));
  // A reply shows that the package was accepted, so the job is waiting for its port while the
  // other page is timed.
  ASSERT_FALSE(ReadRequest(Page, "waiting1", 2s).empty());
  for (int I = 0; I < 5; ++I) {
    const auto Sent = std::chrono::steady_clock::now();
    // Builds {"id":"p0","type":"ping"} and so on up to p4. Each reply must arrive within 500 ms
    // although the print job is stuck.
    Other.SendText(R"({"id":"p)" + std::to_string(I) + R"(","type":"ping"})");
    const auto Reply = Other.Read(2s);
    ASSERT_EQ(Reply.Kind, TWsKind::wkText);
    EXPECT_LT(std::chrono::steady_clock::now() - Sent, 500ms);
  }
  const auto Stop = std::chrono::steady_clock::now();
  // Stops the service while the job is still trying its port; the wait must be broken off, not sat
  // out.
  Rig->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Stop, 5s);
}

TEST_F(PrintJobWireTest, ZipEntriesCannotWriteOutsideTheJobFolder) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  const std::string Outside = Rig->Home / "tmp/escaped.txt";
  // Three ways for a name to leave the folder: climbing with "..", a full path, and climbing after
  // a harmless first folder. The fourth entry is an ordinary one.
  const std::string Zip = MakeZip({{"1,1,../../escaped.txt", "x"},
                                   {"2,1," + Outside, "x"},
                                   {"3,1,dir/../../escaped.txt", "x"},
                                   {"4,1,fine.txt", "fine\n"}});
  const json Printer = {{"type", 1}, {"name", Cups.Office()}};
  Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), "escape01"));
  const auto Messages = ReadRequest(Page, "escape01");
  ASSERT_FALSE(Messages.empty());
  EXPECT_FALSE(std::filesystem::exists(Outside));
  EXPECT_FALSE(std::filesystem::exists(Rig->Home / "escaped.txt"));
  // Whether the odd names cancel the job or not is left open; the request must be closed either
  // way.
  EXPECT_TRUE(Messages.back().value("last", false)) << Messages.back();
}

TEST_F(PrintJobWireTest, APdfWithOptionsPrintsItsRangeAsTextOnTheOfficePrinter) {
  const auto& Cups = TCupsRig::Get();
  TTempDir Dir;
  // Three pages of A4 size, given in points.
  MakeTestPdf(Dir / "three.pdf", std::vector<std::pair<double, double>>(3, {595.28, 841.89}));
  TWsTestClient Page;
  Open(Page);
  // The range is out of page order on purpose: "2-3,1" must print pages 2, 3 and 1.
  const std::string Job = WpdfBytes(ReadFile(Dir / "three.pdf"), {{"range", "2-3,1"}});
  const std::string Zip = MakeZip({{"1,1,report.wpdf", Job}});
  const json Printer = {{"type", 1}, {"name", Cups.Office()}, {"paper", "A4"}};
  Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), "wpdfjob1"));

  const auto Messages = ReadRequest(Page, "wpdfjob1", 60s);
  ASSERT_FALSE(Messages.empty());
  EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing")) << Messages.front();
  ASSERT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << Messages.back();
  const auto S = Statuses(Messages);
  ASSERT_FALSE(S.empty());
  const std::string Name = S.front()["name"].get<std::string>();
  EXPECT_NE(Name.find("report"), std::string::npos) << Name;
  const std::string Kept = KeptOfficeDocument(S.front()["id"].get<int>(), Name);
  ASSERT_FALSE(Kept.empty()) << Name;
  // The pages in the range's order, still as text.
  const std::string Out = Shell("pdftotext " + Quoted(Kept) + " -");
  const auto P2 = Out.find("Page 2"), P3 = Out.find("Page 3"), P1 = Out.find("Page 1");
  // Needed before comparing, as npos is the largest value: with page 1 missing, P3 < P1 would
  // still hold.
  ASSERT_TRUE(P1 != std::string::npos && P2 != std::string::npos && P3 != std::string::npos) << Out;
  EXPECT_LT(P2, P3);
  EXPECT_LT(P3, P1);
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
}

TEST_F(PrintJobWireTest, LaidOutTextPrintsAsTextAndABadHeaderCancelsTheJob) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  const json Printer = {{"type", 1}, {"name", Cups.Office()}, {"paper", "A4"}};
  // A UTF-8 byte order mark, one header line with fields parted by "|", then the text itself. The
  // text has characters outside ASCII, to see them arrive intact.
  const std::string Text =
      "\xEF\xBB\xBF"
      "0|3|DejaVu Serif|11|0|0|0|0|#036|0.5|0.5|0.5|0.5\r\n"
      "Zelvio lays out this letter \xE2\x80\x94 "
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.\r\n";
  Page.SendBinary(
      JobFrame(Package(MakeZip({{"1,1,letter.wtxt", Text}}), Printer.dump()), "wtxtjob1"));
  const auto Messages = ReadRequest(Page, "wtxtjob1", 60s);
  ASSERT_FALSE(Messages.empty());
  EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing")) << Messages.front();
  ASSERT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << Messages.back();
  const auto S = Statuses(Messages);
  ASSERT_FALSE(S.empty());
  const std::string Name = S.front()["name"].get<std::string>();
  const std::string Kept = KeptOfficeDocument(S.front()["id"].get<int>(), Name);
  ASSERT_FALSE(Kept.empty()) << Name;
  const std::string Out = Shell("pdftotext " + Quoted(Kept) + " -");
  EXPECT_NE(Out.find("Zelvio lays out this letter \xE2\x80\x94 "
                     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82."),
            std::string::npos)
      << Out;

  // The second field is a word where the valid header has the number 3. It goes over the same
  // connection, once the first request has ended.
  Page.SendBinary(
      JobFrame(Package(MakeZip({{"1,1,bad.wtxt", "0|centre|Arial|10|0|0|0|0|000|0|0|0|0\nText"}}),
                       Printer.dump()),
               "wtxtjob2"));
  const auto Failed = ReadRequest(Page, "wtxtjob2");
  const auto Error = std::find_if(Failed.begin(), Failed.end(),
                                  [](const json& M) { return M.value("type", "") == "error"; });
  ASSERT_NE(Error, Failed.end());
  // The whole message is compared: it names the printer, the offending value and the file, the
  // latter without its "1,1," prefix.
  EXPECT_EQ((*Error)["data"].get<std::string>(),
            "Job cancelled: WTXT Printer Name: \"" + Cups.Office() +
                "\" - Error: 'centre' is not a valid integer value (file \"bad.wtxt\")");
  EXPECT_TRUE(Failed.back().value("last", false));
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
}

}  // namespace

// Prints one four-page document twice in a job, once with options and once plain, then compares
// the page numbers found in the documents that CUPS kept.
TEST_F(PrintJobWireTest, OfficeDocumentsPrintTheirPagesAsTextThroughLibreOffice) {
  const auto& Cups = TCupsRig::Get();
  const std::string Samples = Cups.Dir() + "/office-samples";
  std::filesystem::create_directories(Samples);
  const std::string Four = Samples + "/four.docx";
  if (!MakeOfficeSamples(Samples, {{Four, "MS Word 2007 XML", false, 4}}))
    GTEST_SKIP() << "LibreOffice (soffice) is not installed: scripts/setup.sh adds it";
  TWsTestClient Page;
  Open(Page);
  // A word-processor job with a range and two copies, and the same document
  // as a plain file.
  const std::string Zip =
      MakeZip({{"1,2,letter.wdoc", WithTrailer(FileBytes(Four), R"({"range":"2-3"})")},
               {"2,1,plain.docx", FileBytes(Four)}});
  const json Printer = {{"type", 1}, {"name", Cups.Office()}, {"paper", "A4"}};
  Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), "officejb"));

  const auto Messages = ReadRequest(Page, "officejb", 90s);
  ASSERT_FALSE(Messages.empty());
  EXPECT_TRUE(IsResult(Messages.front(), "Parsing OK. Starting printing")) << Messages.front();
  ASSERT_TRUE(EndedWith(Messages, "ClientPrintJob done")) << Messages.back();
  std::map<std::string, int> Jobs;  // job name -> CUPS job
  // Later statuses of a job overwrite the same entry, so one job number remains for each name.
  for (const auto& S : Statuses(Messages)) Jobs[S["name"].get<std::string>()] = S["id"].get<int>();
  // Two jobs for three printed copies: the repeated copy is inside the first job's document and is
  // not spooled separately.
  ASSERT_EQ(Jobs.size(), 2u);
  std::vector<std::vector<int>> Pages;
  for (const auto& [Name, Id] : Jobs) {
    const std::string Kept = KeptOfficeDocument(Id, Name);
    ASSERT_FALSE(Kept.empty()) << Name;
    Pages.push_back(PageTexts(Kept));
  }
  // "1,2,letter.wdoc" sorts before "2,1,plain.docx".
  EXPECT_EQ(Pages, (std::vector<std::vector<int>>{{2, 3, 2, 3}, {1, 2, 3, 4}}));
}
