// Printer targets printing job files: to a pseudo-terminal, a FIFO, a local
// TCP listener and the private CUPS server's queues.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/UserInterface.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/ClientPrintPrinterParser.h"
#include "printjobs/CustomPaperSize.h"
#include "printjobs/JobServices.h"
#include "support/CupsRig.h"
#include "support/MainLoopThread.h"
#include "support/Pty.h"
#include "support/TempDir.h"

using namespace zelvio;
using namespace zelvio::test;
using Json = nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Job files are printed through each kind of printer target, and the tests compare what arrives,
// or the exact message of the failure. Where a port target should deliver bytes, a reader or
// listener is started before PrintJobFile, joined after it, and only then are its bytes compared.
// Spooler tests either let TWatched record the printer object's settings and answer with job id
// 77, or print to the raw queue and compare the file its device wrote. Waiting limits are
// shortened where the failure under test is a time-out.
std::string Pattern(size_t Size) {
  std::string Bytes;
  Bytes.reserve(Size);
  // Byte 0 is 0, byte 1 is 131, byte 2 is 262 % 256 = 6 and byte 7 is (917 + 1) % 256 = 150. The I
  // / 7 term breaks the plain 256-byte cycle, so a block that is lost, doubled or out of place
  // shows up in the comparison.
  for (size_t I = 0; I < Size; ++I) Bytes += static_cast<char>((I * 131 + I / 7) % 256);
  return Bytes;
}

template <typename T>
std::unique_ptr<T> Target(const Json& Description) {
  auto Made = CreatePrinterTarget(Description);
  // Ownership passes from the base pointer to the typed one. The description's type number must
  // select T, because the tests use the result without testing it for null.
  return std::unique_ptr<T>(dynamic_cast<T*>(Made.release()));
}

// The message of what Print throws; empty when it did not throw.
template <typename F>
std::string FailureOf(F&& Print) {
  try {
    Print();
  } catch (const std::exception& E) {
    return E.what();
  }
  return {};
}

// Port targets never touch the printer object.
TPrinter& NoPrinter() {
  // Static, so that the returned reference stays valid after the call.
  static TPrinter Unused;
  return Unused;
}

// ---- serial port ----

Json SerialDescription(const std::string& Port) {
  return {{"type", 3},         {"port", Port}, {"baud_rate", 9600}, {"data_bits", 0},
          {"flow_control", 3}, {"parity", 0},  {"stop_bits", 0}};
}

TEST(SerialTargetTest, WritesTheFileOncePerCopy) {
  TTempDir Dir;
  // The tail adds a carriage return, a line feed and an escape. A terminal line that still
  // translated line ends would change them on the way, and the comparison would fail.
  const std::string Bytes = Pattern(5000) + "\r\n\x1b@";
  WriteFile(Dir / "job", Bytes);
  TPty Pty;
  auto Serial = Target<TSerialPrinter>(SerialDescription(Pty.SlavePath()));
  Serial->ExtraDevicePaths = {Pty.SlavePath()};  // as the setting lists it
  Serial->Copies = 2;
  std::string Got;
  // Reading has to go on while the target writes: 2 x 5004 = 10008 bytes are more than a
  // pseudo-terminal can be counted on to buffer, and the write would block with nobody reading.
  std::thread Reader([&] { Got = Pty.ReadMaster(2 * Bytes.size()); });
  EXPECT_EQ(Serial->PrintJobFile(Dir / "job", NoPrinter()), 0u);
  Reader.join();
  EXPECT_TRUE(Got == Bytes + Bytes) << Got.size() << " bytes arrived";

  // Zero copies is a success that writes nothing, so the short read of the master has to come back
  // empty.
  Serial->Copies = 0;
  EXPECT_EQ(Serial->PrintJobFile(Dir / "job", NoPrinter()), 0u);
  EXPECT_EQ(Pty.ReadMaster(1, milliseconds(100)), "");
}

TEST(SerialTargetTest, RefusesWhatIsNoSerialHardwareAtOnce) {
  TTempDir Dir;
  WriteFile(Dir / "job", "data");
  TPty Shell;  // a terminal that is not listed
  const struct {
    std::string Port, Failure;
  } Cases[] = {
      {"/dev/null", "Could not open port /dev/null: not a serial device"},
      {"null", "Could not open port null: not a serial device"},
      {"/dev/tty", "Could not open port /dev/tty: not a serial device"},
      {Shell.SlavePath(), "Could not open port " + Shell.SlavePath() + ": not a serial device"},
      {Dir / "job", "Could not open port " + (Dir / "job") + ": not a serial device name"},
  };
  for (const auto& Case : Cases) {
    auto Serial = Target<TSerialPrinter>(SerialDescription(Case.Port));
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf([&] { Serial->PrintJobFile(Dir / "job", NoPrinter()); }), Case.Failure);
    // A refusal has to come at once. A target that treated these names like a missing device would
    // keep trying until its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, milliseconds(500)) << Case.Port;
  }
  // The last row names the job file itself as the port, so unchanged content shows that nothing
  // was written into it.
  EXPECT_EQ(ReadFile(Dir / "job"), "data");
}

TEST(SerialTargetTest, WaitsForAMissingDeviceUntilTheTimeOutOrTheStop) {
  TTempDir Dir;
  WriteFile(Dir / "job", "data");
  auto Serial = Target<TSerialPrinter>(SerialDescription("ttyZelvioMissing9"));
  Serial->OpenTimeout = milliseconds(350);
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(FailureOf([&] { Serial->PrintJobFile(Dir / "job", NoPrinter()); }),
            "Could not open port ttyZelvioMissing9. Timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - Start, milliseconds(350));

  std::atomic<bool> Stopping{false};
  // The target keeps a pointer to the flag, so Stopping has to outlive the print call. It is
  // atomic because another thread sets it.
  Serial->Cancelled = &Stopping;
  // With three minutes to wait, only the flag can end the call within the two seconds allowed
  // below.
  Serial->OpenTimeout = std::chrono::seconds(180);
  std::thread Stop([&] {
    std::this_thread::sleep_for(milliseconds(150));
    Stopping = true;
  });
  Start = std::chrono::steady_clock::now();
  EXPECT_EQ(FailureOf([&] { Serial->PrintJobFile(Dir / "job", NoPrinter()); }),
            "Could not open port ttyZelvioMissing9. Cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
  Stop.join();
}

// ---- parallel port ----

// Reads a FIFO on a thread until Stop(), then takes what is left.
class TFifoReader {
 public:
  // A non-blocking open for reading succeeds before there is a writer, where a blocking one would
  // wait for it inside the constructor.
  explicit TFifoReader(const std::string& Path)
      : Fd(open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), Thread([this] { Run(); }) {}
  ~TFifoReader() { Stop(); }
  // May be called twice, as the destructor calls it again: the second call finds nothing to join
  // and Fd at -1. The join comes before the close, or the thread could read from a closed
  // descriptor.
  std::string Stop() {
    Done = true;
    if (Thread.joinable()) Thread.join();
    if (Fd >= 0) close(Fd);
    Fd = -1;
    return Got;
  }

 private:
  void Run() {
    char Buffer[65536];
    for (;;) {
      // Done is sampled before the FIFO is drained, not after. Bytes written before Stop() are
      // then taken by the last pass; a flag tested after the drain could be set between the final
      // read and the test, and those bytes would be lost.
      const bool Last = Done;
      ssize_t N;
      while ((N = read(Fd, Buffer, sizeof Buffer)) > 0) Got.append(Buffer, static_cast<size_t>(N));
      if (Last) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  // Members are initialised in the order of declaration. Thread stands last because Run starts
  // using Fd, Done and Got at once.
  int Fd;
  std::atomic<bool> Done{false};
  std::string Got;
  std::thread Thread;
};

TEST(ParallelTargetTest, WritesEveryCopyToAFifo) {
  TTempDir Dir;
  const std::string Bytes = Pattern(200000);  // several times a pipe's buffer
  WriteFile(Dir / "job", Bytes);
  ASSERT_EQ(mkfifo((Dir / "lp").c_str(), 0600), 0);
  auto Parallel = Target<TParallelPrinter>({{"type", 2}, {"port", Dir / "lp"}});
  Parallel->ExtraDevicePaths = {Dir / "lp"};  // as the setting lists it
  for (const int Copies : {3, 0}) {
    // The reader has to be there before the target opens the FIFO, since a FIFO that nobody reads
    // is refused, as the next test shows. Each round has its own reader, so its bytes start from
    // nothing.
    TFifoReader Reader(Dir / "lp");
    Parallel->Copies = Copies;
    EXPECT_EQ(Parallel->PrintJobFile(Dir / "job", NoPrinter()), 0u);
    std::string Expected;
    for (int I = 0; I < Copies; ++I) Expected += Bytes;
    const std::string Got = Reader.Stop();
    EXPECT_TRUE(Got == Expected) << Copies << " copies: " << Got.size() << " bytes arrived";
  }
}

TEST(ParallelTargetTest, RefusesWhatIsNoPrinterPortAndCreatesNothing) {
  TTempDir Dir;
  WriteFile(Dir / "job", "new data");
  WriteFile(Dir / "file", "keep me");
  ASSERT_EQ(mkfifo((Dir / "unread").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((Dir / "unlisted").c_str(), 0600), 0);
  TFifoReader Reader(Dir / "unlisted");  // a reader, and still refused
  TPty Shell;
  const struct {
    std::string Port, Reason;
  } Cases[] = {
      {Dir / "file", "not a device"},
      {Dir.Path(), "not a device"},
      {Dir / "missing", "No such file or directory"},
      {Dir / "unread", "No such device or address"},  // a listed FIFO nobody reads
      {Dir / "unlisted", "not a printer port"},
      {Shell.SlavePath(), "not a printer port"},
      {"/dev/tty", "not a printer port"},
      {"null", "not a printer port"},
  };
  for (const auto& Case : Cases) {
    auto Parallel = Target<TParallelPrinter>({{"type", 2}, {"port", Case.Port}});
    // The plain file and the directory are listed on purpose: being listed does not make them
    // devices. The FIFO "unlisted" stays out and is refused although it has a reader.
    Parallel->ExtraDevicePaths = {Dir / "unread", Dir / "file", Dir.Path()};
    Parallel->ReaderWait = milliseconds(300);
    EXPECT_EQ(FailureOf([&] { Parallel->PrintJobFile(Dir / "job", NoPrinter()); }),
              "Could not print to port \"" + Case.Port + "\": " + Case.Reason);
  }
  // A refusal must leave no trace: the plain file keeps its content, the missing path is not
  // created, and neither the FIFO's reader nor the terminal receives a byte.
  EXPECT_EQ(ReadFile(Dir / "file"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(Dir / "missing"));
  EXPECT_EQ(Reader.Stop(), "");
  EXPECT_EQ(Shell.ReadMaster(1, milliseconds(100)), "");
}

TEST(ParallelTargetTest, AFailedWriteFailsTheJob) {
  TTempDir Dir;
  // 1 MiB is far more than a pipe holds by default, so the write is still under way when the
  // reader closes or stops reading.
  WriteFile(Dir / "job", Pattern(1 << 20));
  ASSERT_EQ(mkfifo((Dir / "lp").c_str(), 0600), 0);
  // The reader goes away after the first bytes: the rest cannot be written.
  const int Fd = open((Dir / "lp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::thread Reader([Fd] {
    char Buffer[16];
    while (read(Fd, Buffer, sizeof Buffer) <= 0) std::this_thread::sleep_for(milliseconds(1));
    close(Fd);
  });
  auto Parallel = Target<TParallelPrinter>({{"type", 2}, {"port", Dir / "lp"}});
  Parallel->ExtraDevicePaths = {Dir / "lp"};
  // Writing to a pipe without a reader also raises SIGPIPE, whose default action would end the
  // whole test program. The target has to report the error instead.
  EXPECT_EQ(FailureOf([&] { Parallel->PrintJobFile(Dir / "job", NoPrinter()); }),
            "Could not print to port \"" + (Dir / "lp") + "\": Broken pipe");
  Reader.join();

  // A reader that stops reading: the write gives up after the stall limit.
  const int Hold = open((Dir / "lp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Parallel->StallLimit = milliseconds(200);
  EXPECT_EQ(FailureOf([&] { Parallel->PrintJobFile(Dir / "job", NoPrinter()); }),
            "Could not print to port \"" + (Dir / "lp") + "\": Connection timed out");
  // Hold stays open until the call has returned. Closed earlier, it would turn the expected
  // time-out into a broken pipe.
  close(Hold);
}

// ---- network printer ----

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts one connection on 127.0.0.1 and keeps what arrives until the
// other side closes.
class TListener {
 public:
  // Port 0 lets the system choose a free port, which Port() reports. The acceptor listens as soon
  // as it is constructed, so a client may connect before the thread has reached accept.
  TListener() : Acceptor(Io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    Thread = std::thread([this] {
      tcp::socket Peer(Io);
      Acceptor.accept(Peer);
      boost::system::error_code Ec;
      // The read goes on until the other side closes, which asio reports as an error. Taking it in
      // Ec keeps it from being thrown on the thread, where it would end the program.
      asio::read(Peer, asio::dynamic_buffer(Got), Ec);
    });
  }
  ~TListener() { Wait(); }
  int Port() const { return Acceptor.local_endpoint().port(); }
  // Got may be read only after this join, since the thread fills it. The join ends only once a
  // client has connected and closed, so the rows with no copies or an empty file also require the
  // target to connect.
  const std::string& Wait() {
    if (Thread.joinable()) Thread.join();
    return Got;
  }

 private:
  asio::io_context Io;
  tcp::acceptor Acceptor;
  std::string Got;
  std::thread Thread;
};

TEST(NetworkTargetTest, SendsEveryCopyInFull) {
  TTempDir Dir;
  const std::string Small = Pattern(3000);
  // One byte more than a chunk: two sends.
  const std::string Large = Pattern(10485761);
  WriteFile(Dir / "small", Small);
  WriteFile(Dir / "large", Large);
  WriteFile(Dir / "empty", "");
  const struct {
    const char* File;
    const char* Member;
    const char* Host;
    int Copies;
    std::string Expected;
  } Cases[] = {
      {"small", "ip", "127.0.0.1", 2, Small + Small},
      {"large", "ip", "127.0.0.1", 1, Large},
      {"small", "dns", "localhost", 1, Small},
      {"small", "ip", "127.0.0.1", 0, ""},
      {"empty", "ip", "127.0.0.1", 3, ""},
  };
  for (const auto& Case : Cases) {
    TListener Listener;
    auto Network =
        Target<TNetworkPrinter>({{"type", 4}, {Case.Member, Case.Host}, {"port", Listener.Port()}});
    Network->Copies = Case.Copies;
    EXPECT_EQ(Network->PrintJobFile(Dir / Case.File, NoPrinter()), 0u);
    const std::string& Got = Listener.Wait();
    EXPECT_TRUE(Got == Case.Expected)
        << Case.File << " x" << Case.Copies << ": " << Got.size() << " bytes arrived";
  }
}

TEST(NetworkTargetTest, ReportsTheSystemsErrorNumbers) {
  TTempDir Dir;
  // 32 MiB is meant to exceed what the socket buffers of both sides take in, so sending to a
  // printer that never reads has to stall.
  WriteFile(Dir / "job", Pattern(32 << 20));
  int Closed = 0;
  {
    asio::io_context Io;
    tcp::acceptor Free(Io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The acceptor closes at the end of this block, which leaves a port number nobody listens on.
    // Connecting to it gives 111, connection refused on Linux.
    Closed = Free.local_endpoint().port();
  }
  auto Refused = Target<TNetworkPrinter>({{"type", 4}, {"ip", "127.0.0.1"}, {"port", Closed}});
  EXPECT_EQ(FailureOf([&] { Refused->PrintJobFile(Dir / "job", NoPrinter()); }),
            "Could not connect to the network printer. Connection Error: 111 (127.0.0.1:" +
                std::to_string(Closed) + ": Connection refused)");

  // A printer that accepts but never reads: the transfer gives up.
  asio::io_context Io;
  // accept is never called, yet the system completes the connection from the listen queue.
  // Connecting therefore succeeds and it is the transfer that fails, with 110.
  tcp::acceptor Deaf(Io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto Stalled = Target<TNetworkPrinter>(
      {{"type", 4}, {"ip", "127.0.0.1"}, {"port", Deaf.local_endpoint().port()}});
  Stalled->WriteTimeout = milliseconds(300);
  EXPECT_EQ(FailureOf([&] { Stalled->PrintJobFile(Dir / "job", NoPrinter()); }),
            "Connection error to printer\".\r\nDetails: 110 - Connection timed out (127.0.0.1:" +
                std::to_string(Deaf.local_endpoint().port()) + ")");
}

// ---- spooler targets on the private CUPS server ----

class SpoolerTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { ZELVIO_REQUIRE_CUPS_RIG(); }
  const TCupsRig& Rig() { return TCupsRig::Get(); }

  // The raw queue's output files that are new since Before.
  std::vector<std::string> NewOutputs(const std::vector<std::string>& Before, size_t Count) {
    std::vector<std::string> New;
    // Output may appear after the job has ended, so the listing is repeated up to 200 times, 50 ms
    // apart, about 10 s. Fewer than Count files may come back, so callers check the size.
    for (int Try = 0; Try < 200; ++Try) {
      New.clear();
      for (const auto& File : Rig().RawOutputFiles())
        if (std::find(Before.begin(), Before.end(), File) == Before.end()) New.push_back(File);
      if (New.size() >= Count) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return New;
  }
};

// Records what a spooler target hands over instead of printing it.
template <typename T>
class TWatched : public T {
 public:
  using T::T;
  // Runs after the target has set up the printer object, so the values copied here are what the
  // spooler would get. Raw needs both the printer's mode and the request's flag, and CustomPaper
  // stays empty when Paper is null.
  TPrintResult PrintOnSpooler(const TPrintRequest& Request, TPrinter& Printer,
                              const TCustomPaperSize* Paper) override {
    Queue = Printer.PrinterName();
    PrinterCopies = Printer.Copies();
    Duplex = Printer.Duplex();
    JobName = Printer.DocumentName();
    Raw = Printer.RawMode() && Request.Raw;
    if (Paper != nullptr) CustomPaper = *Paper;
    return {{77}};
  }
  std::string Queue, JobName;
  bool Raw = false;
  int32_t PrinterCopies = 0;
  TDuplexOption Duplex = doDefault;
  std::optional<TCustomPaperSize> CustomPaper;
};

TEST_F(SpoolerTargetTest, RawFileWithCopiesIsOneJobWithItsCopyCount) {
  TTempDir Dir;
  // The explicit length of 6 keeps the leading zero byte; without it the literal would end there
  // and add nothing. The job file is then 2506 bytes long.
  const std::string Bytes = Pattern(2500) + std::string("\0\x1b@end", 6);
  WriteFile(Dir / "job", Bytes);
  TCupsPrinter Printer;
  auto Installed = Target<TInstalledPrinter>({{"type", 1}, {"name", Rig().Raw()}});
  TPrintRequest Request;
  Request.File = Dir / "job";
  Request.Name = "raw";
  Request.Raw = true;
  Request.Copies = 3;
  // Taken before printing, so that files left by earlier jobs are not counted as output of this
  // one.
  const auto Before = Rig().RawOutputFiles();
  const TPrintResult Result = Installed->Print(Request, Printer);
  ASSERT_EQ(Result.JobIds.size(), 1u);
  const int Id = static_cast<int>(Result.JobIds[0]);
  EXPECT_EQ(WaitForJobEnd(Id), IPP_JSTATE_COMPLETED);
  ipp_t* Attrs = JobAttributes(Id);
  ASSERT_NE(Attrs, nullptr);
  ipp_attribute_t* Copies = ippFindAttribute(Attrs, "copies", IPP_TAG_INTEGER);
  EXPECT_EQ(Copies != nullptr ? ippGetInteger(Copies, 0) : 0, 3);
  // The copies attribute belongs to Attrs, so it is read before this call frees both.
  ippDelete(Attrs);
  // The queue's device gets the three copies in one connection.
  const auto New = NewOutputs(Before, 1);
  ASSERT_EQ(New.size(), 1u);
  EXPECT_TRUE(ReadFile(New[0]) == Bytes + Bytes + Bytes) << ReadFile(New[0]).size();
}

TEST_F(SpoolerTargetTest, InstalledPrinterSelectsItsPrinterAndSettings) {
  TTempDir Dir;
  WriteFile(Dir / "job", "data");
  TCupsPrinter Printer;
  TWatched<TInstalledPrinter> Installed(
      Json{{"type", 1}, {"name", Rig().Basic()}, {"paper", "Custom.100x150mm"}, {"duplex", 2}});
  Installed.Copies = 2;
  EXPECT_EQ(Installed.PrintJobFile(Dir / "job", Printer), 77u);
  EXPECT_EQ(Installed.Queue, Rig().Basic());
  EXPECT_EQ(Installed.PrinterCopies, 2);
  EXPECT_EQ(Installed.Duplex, doDuplexLongEdge);
  EXPECT_EQ(Installed.JobName, "job");
  ASSERT_TRUE(Installed.CustomPaper);
  EXPECT_EQ(Installed.CustomPaper->Width(), 100);
  EXPECT_EQ(Installed.CustomPaper->Height(), 150);
  EXPECT_EQ(Installed.CustomPaper->Unit(), puMillimeter);

  // A printer that does not exist: its message, or the default printer.
  TWatched<TInstalledPrinter> Missing(Json{{"type", 1}, {"name", "NoSuchQueue"}});
  EXPECT_EQ(FailureOf([&] { Missing.PrintJobFile(Dir / "job", Printer); }),
            "Printer \"NoSuchQueue\" doesn't exist.");
  TWatched<TInstalledPrinter> Fallback(
      Json{{"type", 1}, {"name", "NoSuchQueue"}, {"use_default", true}});
  // A spooler target turns 0 copies into 1, while the port targets write nothing for 0.
  Fallback.Copies = 0;
  EXPECT_EQ(Fallback.PrintJobFile(Dir / "job", Printer), 77u);
  EXPECT_EQ(Fallback.Queue, Rig().DefaultQueue());
  EXPECT_EQ(Fallback.PrinterCopies, 1);
  // The printer object was given a custom paper size by the first target. A later target without a
  // paper must not pass that size on.
  EXPECT_FALSE(Fallback.CustomPaper);

  TWatched<TInstalledPrinter> BadPaper(
      Json{{"type", 1}, {"name", Rig().Basic()}, {"paper", "NoSuchPaper"}});
  EXPECT_EQ(FailureOf([&] { BadPaper.PrintJobFile(Dir / "job", Printer); }),
            "Paper \"NoSuchPaper\" not supported!");
}

TEST_F(SpoolerTargetTest, DefaultPrinterSelectsTheDefault) {
  TTempDir Dir;
  WriteFile(Dir / "job", "data");
  TCupsPrinter Printer;
  // Selecting a queue by name first shows that the target makes its own choice: one that left the
  // printer object alone would stay on Basic().
  Printer.SetPrinter(Rig().Basic());
  TWatched<TDefaultPrinter> Default(Json{{"type", 0}});
  Default.Copies = 4;
  EXPECT_EQ(Default.PrintJobFile(Dir / "job", Printer), 77u);
  EXPECT_EQ(Default.Queue, Rig().DefaultQueue());
  EXPECT_EQ(Default.PrinterCopies, 4);
}

// Answers the print dialog with a chosen queue, from the main thread.
class TPrintDialogUi : public THeadlessUserInterface {
 public:
  TPrintDialogUi(std::string Queue, TMainThread& Main) : Queue(std::move(Queue)), Main(Main) {}
  // Done is called before this returns, on the thread that shows the dialog. The answer is a
  // confirmed dialog with the queue and 5 copies.
  void ShowPrintDialogAsync(TPrintDialogDone Done) override {
    OnMain = Main.IsMainThread();
    Done(TPrintDialogResult{true, Queue, 5});
  }
  std::string Queue;
  TMainThread& Main;
  std::atomic<bool> OnMain{false};
};

TEST_F(SpoolerTargetTest, UserSelectedPrinterPrintsWhereTheDialogSays) {
  TTempDir Dir;
  const std::string Bytes = Pattern(1500);
  WriteFile(Dir / "job", Bytes);
  // The main loop needs its own thread: the test's thread is inside PrintJobFile while the dialog
  // is answered on the main one.
  TMainLoopThread Main;
  TCupsPrinter Printer;
  Printer.SetRawMode(true);
  auto Selected = Target<TUserSelectedPrinter>({{"type", 5}});
  const TJobServices Headless{&Main.Main(), nullptr};
  // Services is a plain pointer, so Headless, and later Asking, must live until the print calls
  // that use them have returned.
  Selected->Services = &Headless;

  // Headless: the dialog is cancelled.
  try {
    Selected->PrintJobFile(Dir / "job", Printer);
    // Reached only when nothing was thrown. An exception other than EPrinter is not caught here
    // and fails the test as well.
    ADD_FAILURE() << "printed without a dialog";
  } catch (const EPrinter& E) {
    EXPECT_STREQ(E.what(), "User has cancelled the operation.");
  }

  TPrintDialogUi Ui(Rig().Raw(), Main.Main());
  const TJobServices Asking{&Main.Main(), &Ui};
  Selected->Services = &Asking;
  const auto Before = Rig().RawOutputFiles();
  Selected->Copies = 1;  // replaces the dialog's 5
  const uint32_t Id = Selected->PrintJobFile(Dir / "job", Printer);
  EXPECT_TRUE(Ui.OnMain);
  ASSERT_GT(Id, 0u);
  EXPECT_EQ(Printer.PrinterName(), Rig().Raw());
  // Raw mode was set before the dialog and has to survive the choice of a queue.
  EXPECT_TRUE(Printer.RawMode());
  EXPECT_EQ(WaitForJobEnd(static_cast<int>(Id)), IPP_JSTATE_COMPLETED);
  const auto New = NewOutputs(Before, 1);
  ASSERT_EQ(New.size(), 1u);
  // The file holds the bytes once, so the target's 1 copy was used; the dialog's 5 would have
  // given 7500 bytes.
  EXPECT_TRUE(ReadFile(New[0]) == Bytes);
}

}  // namespace
