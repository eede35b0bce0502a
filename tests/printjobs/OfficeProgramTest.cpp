// The program with office documents, started and ended as a session ends
// it: killed during a job, started again, and a port held by a program on
// one of our LibreOffice profiles. Printing on the private CUPS server.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "OfficeTestSupport.h"
#include "WPDFTestSupport.h"
#include "core/Process.h"
#include "support/ChildProcess.h"
#include "support/CupsRig.h"
#include "support/Packages.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string Program = std::string(ZELVIO_BINARY_DIR) + "/zelvio";

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class OfficeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    fs::create_directories(Home + "/.korvane/zelv");
    WriteFile(Home + "/.korvane/zelv/zelv.config",
              "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + (Dir / "vault.db") + "\"/>\n");
    fs::create_directories(Dir / "data/.korvane/zelv");
    WriteFile(Dir / "data/.korvane/zelv/allow_list", "page.example\r\n");
    fs::create_directories(Temp);
  }

  TEnvChanges Env() const {
    return {{"HOME", Home},
            {"XDG_DATA_HOME", Dir / "data"},
            {"XDG_RUNTIME_DIR", Dir.Path()},
            {"TMPDIR", Temp},
            {"ZELVIO_TRUST_ROOT", Dir / "root"},
            {"ZELVIO_PORT", std::to_string(Port)},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_AT_BRIDGE", "1"}};
  }

  // The service (its log on standard error), once it says it listens.
  std::unique_ptr<test::TChildProcess> Start(const std::string& Log) {
    auto Service = std::make_unique<test::TChildProcess>(std::vector<std::string>{Program, "-d"},
                                                         Env(), Dir / Log);
    if (!WaitUntil([&] { return Service->Output().find(Running) != std::string::npos; }, 60s) ||
        !WaitForListening(Port, 10s, Service.get())) {
      ADD_FAILURE() << "the program did not listen: " << Service->Output();
      return nullptr;
    }
    return Service;
  }

  // The service's private folder, where its LibreOffice profiles are.
  // (The session's runtime folder is the test's folder, 0700.)
  std::string Private() const { return Dir / "zelvio/"; }
  // The programs running on our LibreOffice profiles.
  std::vector<TFoundProcess> OnProfiles() const {
    return FindProcessesByArgument("-env:UserInstallation=file://" + Private() + "office-");
  }
  // What LibreOffice leaves in a temporary folder when it is ended.
  std::vector<std::string> OfficeLeftovers(const std::string& Folder) const {
    std::vector<std::string> Found;
    std::error_code Ec;
    for (auto It = fs::recursive_directory_iterator(Folder, Ec); It != fs::end(It);
         It.increment(Ec))
      if (It->path().filename().string().rfind("lu", 0) == 0 && It->path().extension() == ".tmp")
        Found.push_back(It->path().string());
    return Found;
  }

  // Sends an office document to the rig's office queue; the job's id.
  void SendOfficeJob(TWsTestClient& Page, const std::string& Document, const std::string& Id) {
    const std::string Zip = MakeZip({{"1,1,letter.docx", FileBytes(Document)}});
    const nlohmann::json Printer = {{"type", 1}, {"name", TCupsRig::Get().Office()}};
    Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), Id));
  }

  // Reads the request's messages until its last one; whether it ended
  // with "ClientPrintJob done".
  static bool EndsDone(TWsTestClient& Page, const std::string& Id) {
    bool Done = false;
    const auto Deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < Deadline) {
      const auto M = Page.Read(30s);
      if (M.Kind != TWsKind::wkText) return false;
      const auto J = nlohmann::json::parse(M.Data);
      if (J.value("id", "") != Id) continue;
      if (J.contains("data") && J["data"].is_object() &&
          J["data"].value("result", "") == "ClientPrintJob done")
        Done = true;
      if (J.value("last", false)) return Done;
    }
    return false;
  }

  TTempDir Dir;
  std::string Home = Dir / "home";
  std::string Temp = Dir / "tmp";
  int Port = FreeLocalPort();
  const std::string Running = "WebSocket server running on " + std::to_string(Port);
};

TEST_F(OfficeProgramTest, AServiceKilledDuringAnOfficeJobLeavesNoLibreOfficeAndStartsAgainAtOnce) {
  const std::string Samples = Dir / "samples";
  fs::create_directories(Samples);
  const std::string Doc = Samples + "/letter.docx";
  if (!MakeOfficeSamples(Samples, {{Doc, "MS Word 2007 XML", false, 3}}))
    GTEST_SKIP() << "LibreOffice (soffice) is not installed: scripts/setup.sh adds it";

  auto Service = Start("first.log");
  ASSERT_TRUE(Service);
  {
    TWsTestClient Page;
    ASSERT_EQ(Page.Connect(static_cast<uint16_t>(Port)), 101) << Page.Error;
    ASSERT_EQ(Page.Read(20s).Kind, TWsKind::wkText);  // greeting
    SendOfficeJob(Page, Doc, "officeA1");
    // Killed once LibreOffice runs for the job.
    ASSERT_TRUE(WaitUntil([&] { return !OnProfiles().empty(); }, 60s));
    kill(Service->ProcessId(), SIGKILL);
    ASSERT_TRUE(Service->Wait(10s).has_value());
  }
  EXPECT_TRUE(WaitUntil([&] { return OnProfiles().empty(); }, 15s))
      << OnProfiles().size()
      << " programs outlived the service, the first: " << OnProfiles().front().Argument;
  EXPECT_TRUE(OfficeLeftovers(Temp).empty() ||
              OfficeLeftovers(Temp).front().find("/zelvio-") != std::string::npos)
      << "LibreOffice wrote into the user's temporary folder: " << OfficeLeftovers(Temp).front();

  // Started again: the port is free at once, and office jobs print.
  auto Again = Start("second.log");
  ASSERT_TRUE(Again);
  {
    TWsTestClient Page;
    ASSERT_EQ(Page.Connect(static_cast<uint16_t>(Port)), 101) << Page.Error;
    ASSERT_EQ(Page.Read(20s).Kind, TWsKind::wkText);
    SendOfficeJob(Page, Doc, "officeA2");
    EXPECT_TRUE(EndsDone(Page, "officeA2"));
    SendOfficeJob(Page, Doc, "officeA3");
    EXPECT_TRUE(EndsDone(Page, "officeA3"));
  }
  EXPECT_EQ(Again->Output().find("Failed to bind socket to the port"), std::string::npos)
      << Again->Output();
  // The ordered stop ends the kept LibreOffice and leaves nothing of it.
  EXPECT_EQ(Again->Stop(), 0);
  EXPECT_TRUE(OnProfiles().empty());
  EXPECT_EQ(OfficeLeftovers(Temp), std::vector<std::string>{});
}

TEST_F(OfficeProgramTest, APortHeldByAProgramOnOurOfficeProfileIsFreedBeforeTheBind) {
  // What an older build left when it was killed: a program on the kept
  // profile that inherited the listening socket.
  const int Socket = socket(AF_INET, SOCK_STREAM, 0);
  const int One = 1;
  setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(Socket, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(listen(Socket, 4), 0);
  // It waits in the shell itself (no child to hold the socket): opening a
  // FIFO nobody writes to.
  const std::string Fifo = Dir / "fifo";
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  test::TChildProcess Left({"sh", "-c", "read X < \"$0\"", Fifo,
                            "-env:UserInstallation=file://" + Private() + "office-instance"},
                           {}, Dir / "left.log");
  close(Socket);
  ASSERT_TRUE(WaitUntil([&] { return OnProfiles().size() == 1; }, 5s));

  auto Service = Start("service.log");
  ASSERT_TRUE(Service);
  EXPECT_FALSE(Left.Running()) << "the program on our profile was not ended";
  EXPECT_EQ(Service->Output().find("Failed to bind socket to the port"), std::string::npos)
      << Service->Output();
}

}  // namespace
