// The budgets of print jobs as a page meets them over a real TLS WebSocket:
// hostile documents, copies, oversized and exploding packages, packages of
// too many or no printable files, and a disk that fills up. Each fails its
// job with an error naming the limit, nothing stays in the private
// temporary folder, and the service goes on serving.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HostileFiles.h"
#include "core/KorUtils.h"
#include "core/ScopeGuard.h"
#include "support/CupsRig.h"
#include "support/JobMessages.h"
#include "support/Packages.h"
#include "support/RigWireTest.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

uint64_t ResidentBytes() {
  std::ifstream Statm("/proc/self/statm");
  uint64_t Size = 0, Resident = 0;
  Statm >> Size >> Resident;
  return Resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Sent in 1 MiB fragments, so that the client holds no copy of a large frame.
void SendLarge(TWsTestClient& Page, const std::string& Frame) {
  std::vector<size_t> Fragments(Frame.size() / (1 << 20), 1 << 20);
  Page.SendBinary(Frame, Fragments);
}

class JobBudgetsWireTest : public TRigWireTest {
 protected:
  // The service's private temporary folder (the process's own, made once).
  std::string PrivateTemp() const {
    std::string Folder = TempFolder();
    while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
    return Folder;
  }
  // What the jobs left: anything but the connection's own empty buffer.
  std::vector<std::string> JobLeftovers() const {
    std::vector<std::string> Names;
    std::error_code Ec;
    if (!std::filesystem::exists(PrivateTemp(), Ec)) return Names;
    for (const auto& E : std::filesystem::directory_iterator(PrivateTemp(), Ec)) {
      const std::string Name = E.path().filename().string();
      const bool OwnBuffer = Name.rfind("tmpfile", 0) == 0 && E.is_regular_file(Ec) &&
                             std::filesystem::file_size(E.path(), Ec) == 0;
      if (!OwnBuffer) Names.push_back(Name);
    }
    return Names;
  }
  bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 10s) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The service still answers a page.
  void ExpectPing(TWsTestClient& Page) {
    Page.SendText(R"({"id":"ping0001","type":"ping"})");
    EXPECT_FALSE(ReadRequest(Page, "ping0001", 5s).empty()) << "no answer to a ping";
  }
  std::string Office() const {
    return json{{"type", 1}, {"name", TCupsRig::Get().Office()}}.dump();
  }
};

// Each job ends with one error naming its budget and then its last message;
// whether it was refused while parsing or while printing shows in whether
// "Parsing OK" came first.
struct TCase {
  const char* Case;
  std::string Frame;
  std::string Error;  // the error reply, or its start when it ends with "*"
  bool Parsed;        // "Parsing OK. Starting printing" came first
};

void ExpectRefused(TWsTestClient& Page, const TCase& Case, const std::string& Id) {
  const auto Messages = ReadRequest(Page, Id);
  ASSERT_FALSE(Messages.empty()) << Case.Case;
  EXPECT_TRUE(Messages.back().value("last", false)) << Case.Case << ": no last message";
  const auto Texts = Errors(Messages);
  ASSERT_EQ(Texts.size(), 1u) << Case.Case << ": " << ::testing::PrintToString(Messages);
  if (Case.Error.ends_with("*"))
    EXPECT_EQ(Texts[0].rfind(Case.Error.substr(0, Case.Error.size() - 1), 0), 0u)
        << Case.Case << ": " << Texts[0];
  else
    EXPECT_EQ(Texts[0], Case.Error) << Case.Case;
  const bool Parsed =
      Messages.front().contains("data") && Messages.front()["data"].is_object() &&
      Messages.front()["data"].value("result", "") == "Parsing OK. Starting printing";
  EXPECT_EQ(Parsed, Case.Parsed) << Case.Case;
  for (const auto& M : Messages)
    EXPECT_FALSE(M.contains("data") && M["data"].is_object() && M["data"].contains("id") &&
                 M["data"]["id"] != -1)
        << Case.Case << ": a spooler job was made: " << M;
}

}  // namespace

// Documents that declare more than their budgets fail at once, and the
// service (in this process) stays as small as it was: no decoder allocated
// for the declared size, no text was typeset.
TEST_F(JobBudgetsWireTest, HostileDocumentsFailTheirJobAtOnceAndTheServiceStaysSmall) {
  TWsTestClient Page;
  Open(Page);
  const std::string Header = "0|0|Arial|10|0|0|0|0|000|0.5|0.5|0.5|0.5\n";
  const std::string Budget = " pixels, more than 100 megapixels (setting MaxPictureMegapixels)";
  const std::vector<TCase> Cases = {
      {"a 19-byte PPM of 30000 x 30000",
       JobFrame(Package(MakeZip({{"1,1,huge.ppm", HugePpm()}}), Office()), "hostile1"),
       "Job cancelled: The picture is 30000 x 30000" + Budget + " (file \"huge.ppm\")", true},
      {"a progressive JPEG of 65500 x 65500",
       JobFrame(Package(MakeZip({{"1,1,huge.jpg", HugeProgressiveJpeg()}}), Office()), "hostile2"),
       "Job cancelled: The picture is 65500 x 65500" + Budget + " (file \"huge.jpg\")", true},
      {"a PNG of 40000 x 40000",
       JobFrame(Package(MakeZip({{"1,1,huge.png", HugePng()}}), Office()), "hostile3"),
       "Job cancelled: The picture is 40000 x 40000" + Budget + " (file \"huge.png\")", true},
      // Stored, so that the package passes its own limits and the text's
      // budget is the one that holds.
      {"a one-word 60 MiB text",
       JobFrame(Package(MakeZip({{"1,1,word.wtxt", Header + std::string(60u << 20, 'w'), true}}),
                        Office()),
                "hostile4"),
       "Job cancelled: WTXT Printer Name: \"" + TCupsRig::Get().Office() +
           "\" - Error: A line of the text is longer than 1048576 bytes (setting "
           "MaxTextLineBytes) (file \"word.wtxt\")",
       true},
      // Compressed it is refused as a package first.
      {"a one-word 60 MiB text, compressed",
       JobFrame(Package(MakeRunZip({{"1,1,word.wtxt", Header, 'w', 60u << 20}}), Office()),
                "hostile5"),
       "Invalid ClientPrintJob: The package's files expand more than 100 times their "
       "compressed size (setting MaxCompressionRatio)",
       false},
  };
  // Each job is measured on its own: the test's own frames are built first.
  // The address sanitizer keeps freed memory in quarantine, resident.
#ifdef __SANITIZE_ADDRESS__
  constexpr uint64_t Allowance = uint64_t{256} << 20;
#else
  constexpr uint64_t Allowance = uint64_t{64} << 20;
#endif
  for (const auto& Case : Cases) {
    const std::string Id = Case.Frame.substr(Case.Frame.size() - 8);
    const uint64_t Before = ResidentBytes();
    const auto Sent = std::chrono::steady_clock::now();
    SendLarge(Page, Case.Frame);
    ExpectRefused(Page, Case, Id);
    EXPECT_LT(std::chrono::steady_clock::now() - Sent, 20s) << Case.Case;
    EXPECT_LT(ResidentBytes(), Before + Allowance) << Case.Case;
  }
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
  ExpectPing(Page);
}

// Packages beyond their budgets are refused while they are parsed, each with
// its message, and leave nothing in the private temporary folder.
TEST_F(JobBudgetsWireTest, PackagesBeyondTheirBudgetsAreRefusedAndLeaveNothing) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  const std::string Raw = json{{"type", 1}, {"name", Cups.Raw()}}.dump();
  std::vector<TZipEntry> Many;
  for (int I = 1; I <= 3000; ++I) Many.push_back({std::to_string(I) + ",1,f.txt", "x"});
  const std::string Huge = R"({"type":0,"pad":")" + std::string(17u << 20, 'x') + R"("})";
  const std::vector<TCase> Cases = {
      {"2,000,000,000 copies", JobFrame(Package("PCC=2000000000|commands\r\n", Raw), "budget01"),
       "Invalid ClientPrintJob: 2000000000 copies asked; at most 999 are allowed (setting "
       "MaxCopies)",
       false},
      {"a 17 MiB description", JobFrame(Package("data", Huge), "budget02"),
       "Invalid ClientPrintJob: The printer description is larger than 16 MiB (setting "
       "MaxDescriptionMiB)",
       false},
      {"a gigabyte of zeros",
       JobFrame(Package(MakeRunZip({{"1,1,zeros.txt", "", 0, 1u << 30}}), Office()), "budget03"),
       "Invalid ClientPrintJob: The package's files expand more than 100 times their "
       "compressed size (setting MaxCompressionRatio)",
       false},
      {"3,000 entries", JobFrame(Package(MakeZip(Many), Office()), "budget04"),
       "Invalid ClientPrintJob: The package holds more than 100 files (setting "
       "MaxPackageEntries)",
       false},
      {"only skipped entries",
       JobFrame(Package(MakeZip({{"sub/1,1,a.txt", "a"}, {"sub/", ""}}), Office()), "budget05"),
       "Invalid ClientPrintJob: The PrintFileGroup holds no file to print", false},
      // In a group the job fails, and the group ends with it.
      {"a group's only job of skipped entries",
       GroupFrame({Package(MakeZip({{"sub/1,1,a.txt", "a"}}), Office())}, "budget07"),
       "Job 0 cancelled: Invalid ClientPrintJob: The PrintFileGroup holds no file to print", true},
      {"a group of 101 jobs",
       GroupFrame(std::vector<std::string>(101, Package("PCC=1|x", Raw)), "budget06"),
       "Invalid ClientPrintJobGroup: The group holds more than 100 jobs (setting "
       "MaxPackageEntries)",
       false},
  };
  for (const auto& Case : Cases) {
    SendLarge(Page, Case.Frame);
    ExpectRefused(Page, Case, Case.Frame.substr(Case.Frame.size() - 8));
  }
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
  ExpectPing(Page);
}

// A disk that fills while a job's files are written: the job fails with a
// clear error, nothing of it stays, and the next job prints.
TEST_F(JobBudgetsWireTest, AFullDiskFailsTheJobClearlyAndLeavesNothing) {
  TWsTestClient Page;
  Open(Page);
  const std::string Folder = PrivateTemp();
  // The service's own private folder (0700) under the disk.
  std::filesystem::create_directories(Folder);
  std::filesystem::permissions(Folder, std::filesystem::perms::owner_all);
  if (mount("tmpfs", Folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  const TScopeGuard Unmount([Folder] { umount2(Folder.c_str(), MNT_DETACH); });

  // 4 MiB of text in a 4 KiB package: within the package's budgets, beyond
  // the disk.
  const std::string Zip =
      MakeRunZip({{"1,1,first.txt", "", 'a', 4u << 20}, {"2,1,second.txt", "second\n", 'b', 1}});
  const std::string Frame = JobFrame(Package(Zip, Office()), "fulldisk");
  SendLarge(Page, Frame);
  const TCase Full{"a full disk", Frame,
                   "Job cancelled: The disk of the temporary folder is full: the job file \"*",
                   true};
  ExpectRefused(Page, Full, "fulldisk");
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());

  // Room again: the same kind of job prints.
  umount2(Folder.c_str(), MNT_DETACH);
  Page.SendBinary(JobFrame(Package(MakeZip({{"1,1,after.txt", "after\n"}}), Office()), "afterful"));
  const auto Messages = ReadRequest(Page, "afterful");
  ASSERT_FALSE(Messages.empty()) << Rig->Log.All();
  EXPECT_EQ(Errors(Messages), std::vector<std::string>{});
  EXPECT_EQ(Messages.back().value("last", false), true);
  ExpectPing(Page);
}
