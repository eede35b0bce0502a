// Documents drawn by the sandboxed renderer, as a page meets it: a renderer
// that is killed, runs out of memory or out of time fails only its job
// with a clear error, its spooler job is cancelled, another page's ping is
// answered meanwhile, the next job prints and the service's memory stays
// flat.
#include <cups/cups.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "KindsTestSupport.h"
#include "RendererTestSupport.h"
#include "WPDFTestSupport.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/RendererClient.h"
#include "support/CupsRig.h"
#include "support/JobMessages.h"
#include "support/MainLoopThread.h"
#include "support/ManualUi.h"
#include "support/Packages.h"
#include "support/RigWireTest.h"
#include "support/ServiceRig.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

bool Done(const std::vector<json>& Messages) {
  for (const auto& M : Messages)
    if (M.contains("data") && M["data"].is_object() &&
        M["data"].value("result", "") == "ClientPrintJob done")
      return true;
  return false;
}

// The print system's jobs not yet ended whose name contains Text.
int ActiveJobsNamed(const std::string& Text) {
  cups_job_t* Jobs = nullptr;
  const int Count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &Jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
  int Found = 0;
  for (int I = 0; I < Count; ++I)
    if (Jobs[I].title != nullptr && std::string(Jobs[I].title).find(Text) != std::string::npos)
      ++Found;
  cupsFreeJobs(Count, Jobs);
  return Found;
}

// Other limits for the service's renderers, for as long as this lives.
struct TScopedLimits {
  TScopedLimits(TRendererPool& P, TRendererLimits Limits) : Pool(P), Before(P.Limits()) {
    Pool.SetLimits(Limits);
  }
  ~TScopedLimits() { Pool.SetLimits(Before); }
  TRendererPool& Pool;
  const TRendererLimits Before;
};

// Renderers for the tests that draw without a service.
struct TTestRenderers {
  explicit TTestRenderers(std::string Program = {}) : Pool({1024, 120}, std::move(Program)) {}
  TRendererPool Pool;
  TKeptRenderer Renderers{Pool};
};

class RendererWireTest : public TRigWireTest {
 protected:
  // A ".wpdf" job of Pdf named Name to the office queue.
  std::string PdfJob(const std::string& Name, const std::string& Pdf, const std::string& Id) {
    const std::string Zip = MakeZip({{"1,1," + Name, WpdfBytes(Pdf, json::object())}});
    const json Printer = {{"type", 1}, {"name", TCupsRig::Get().Office()}, {"paper", "A4"}};
    return JobFrame(Package(Zip, Printer.dump()), Id);
  }
  // Another page is answered at once while the renderer works.
  void PingIsAnswered(TWsTestClient& Other, int N) {
    const auto Sent = std::chrono::steady_clock::now();
    Other.SendText(R"({"id":"ping)" + std::to_string(N) + R"(","type":"ping"})");
    const auto Reply = Other.Read(5s);
    ASSERT_EQ(Reply.Kind, TWsKind::wkText);
    EXPECT_LT(std::chrono::steady_clock::now() - Sent, 2s);
  }
  // The next job of the page prints.
  void NextJobPrints(TWsTestClient& Page) {
    const auto Small = RawPdf(1, "BT ET");
    Page.SendBinary(PdfJob("after.wpdf", Small, "afterjob"));
    const auto Messages = ReadRequest(Page, "afterjob");
    EXPECT_TRUE(Done(Messages)) << (Messages.empty() ? json() : Messages.back());
    EXPECT_EQ(ErrorOf(Messages), "");
  }
  // The job files the service's private temporary folder still holds (the
  // connection's own message file, empty between messages, is not one).
  std::vector<std::string> JobLeftovers() const {
    std::vector<std::string> Names;
    const std::filesystem::path Temp = Rig->Home / ("tmp/zelvio-" + std::to_string(geteuid()));
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(Temp, Ec)) {
      const std::string Name = E.path().filename().string();
      if (Name.rfind("tmpfile", 0) == 0 && E.is_regular_file() && E.file_size() == 0) continue;
      Names.push_back(Name);
    }
    return Names;
  }
  bool WaitUntil(const std::function<bool()>& Ready, std::chrono::milliseconds Timeout = 20s) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Ready()) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(RendererWireTest, ARendererKilledInTheMiddleOfAPdfFailsOnlyItsJob) {
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);
  Page.SendBinary(PdfJob("killme.wpdf", RawPdf(400, BusyContent(20000)), "killjob1"));
  std::vector<int> Renderers;
  ASSERT_TRUE(WaitUntil([&] { return !(Renderers = RenderersHolding("killme.wpdf")).empty(); }));
  // Drawing has begun: its spooler job exists.
  ASSERT_TRUE(WaitUntil([&] { return ActiveJobsNamed("killme") > 0; }));
  PingIsAnswered(Other, 1);
  ::kill(Renderers.front(), SIGKILL);

  const auto Messages = ReadRequest(Page, "killjob1");
  EXPECT_EQ(ErrorOf(Messages),
            "Job cancelled: The document \"killme.wpdf\" could not be drawn: the renderer ended "
            "by signal 9");
  EXPECT_TRUE(Messages.empty() ? false : Messages.back().value("last", false));
  EXPECT_TRUE(WaitUntil([] { return ActiveJobsNamed("killme") == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
  PingIsAnswered(Other, 2);
  NextJobPrints(Page);
}

TEST_F(RendererWireTest, APdfThatTakesLongerThanTheTimeLimitFailsOnlyItsJob) {
  TScopedLimits Slow(Rig->Renderers(), {1024, 1});
  TWsTestClient Page, Other;
  Open(Page);
  Open(Other);
  Page.SendBinary(PdfJob("slow.wpdf", RawPdf(400, BusyContent(20000)), "slowjob1"));
  ASSERT_TRUE(WaitUntil([&] { return !RenderersHolding("slow.wpdf").empty(); }));
  PingIsAnswered(Other, 1);
  const auto Messages = ReadRequest(Page, "slowjob1");
  EXPECT_EQ(ErrorOf(Messages),
            "Job cancelled: The document \"slow.wpdf\" took longer than 1 s to draw "
            "(RendererTimeoutSeconds)");
  EXPECT_TRUE(WaitUntil([] { return ActiveJobsNamed("slow") == 0; }));
  EXPECT_TRUE(RenderersHolding("slow.wpdf").empty());
  EXPECT_TRUE(WaitUntil([&] { return JobLeftovers().empty(); }))
      << ::testing::PrintToString(JobLeftovers());
  NextJobPrints(Page);
}

// The drawn files of one package are drawn one after another in one
// renderer; another page's package, printing at the same time, has its own.
TEST_F(RendererWireTest, TheFilesOfAPackageShareARendererThatNoOtherPageUses) {
  // Grey pages are drawn, not copied: each file takes a moment.
  const std::string Busy = WpdfBytes(RawPdf(30, BusyContent(4000)), {{"grayscale", true}});
  const auto Frame = [&](const std::string& Tag, const std::string& Queue, const std::string& Id) {
    std::vector<TZipEntry> Entries;
    for (int I = 1; I <= 3; ++I)
      Entries.push_back({std::to_string(I) + ",1," + Tag + std::to_string(I) + ".wpdf", Busy});
    const json Printer = {{"type", 1}, {"name", Queue}, {"paper", "A4"}};
    return JobFrame(Package(MakeZip(Entries), Printer.dump()), Id);
  };
  TWsTestClient First, Second;
  Open(First);
  Open(Second);
  First.SendBinary(Frame("shareda", TCupsRig::Get().Office(), "sharejb1"));
  Second.SendBinary(Frame("sharedb", TCupsRig::Get().Raw(), "sharejb2"));
  // Which renderers held each file while it was drawn.
  std::map<std::string, std::set<int>> Holders;
  const auto Watch = [&] {
    for (const char* Tag : {"shareda", "sharedb"})
      for (int I = 1; I <= 3; ++I) {
        const std::string Name = Tag + std::to_string(I) + ".wpdf";
        for (const int Pid : RenderersHolding(Name)) Holders[Name].insert(Pid);
      }
    return Holders.size() == 6;
  };
  ASSERT_TRUE(WaitUntil(Watch, 120s)) << Holders.size();
  for (const auto& Id : {"sharejb1", "sharejb2"}) {
    TWsTestClient& Page = std::string(Id) == "sharejb1" ? First : Second;
    const auto Messages = ReadRequest(Page, Id);
    EXPECT_TRUE(Done(Messages)) << Id;
    EXPECT_EQ(ErrorOf(Messages), "") << Id;
  }
  std::set<int> A, B;
  for (const auto& [Name, Pids] : Holders)
    (Name.rfind("shareda", 0) == 0 ? A : B).insert(Pids.begin(), Pids.end());
  EXPECT_EQ(A.size(), 1u) << ::testing::PrintToString(A);
  EXPECT_EQ(B.size(), 1u) << ::testing::PrintToString(B);
  EXPECT_NE(A, B);
  // The renderers end with their packages.
  EXPECT_TRUE(WaitUntil([&] {
    for (const int Pid : A)
      if (::kill(Pid, 0) == 0) return false;
    for (const int Pid : B)
      if (::kill(Pid, 0) == 0) return false;
    return true;
  }));
}

// Four million graphics-state saves: an 8 KB ZIP that takes gigabytes to
// draw. It fails at the renderer's memory limit, a low one and the
// default alike, and the service does not grow.
TEST_F(RendererWireTest, APdfThatNeedsMoreMemoryThanTheLimitFailsOnlyItsJob) {
  std::string Saves;
  Saves.reserve(8'000'000);
  for (int I = 0; I < 4'000'000; ++I) Saves += "q\n";
  const std::string Pdf = RawPdf(1, Saves);
  for (const int Limit : {128, 1024}) {
    SCOPED_TRACE(Limit);
    TScopedLimits Limited(Rig->Renderers(), {Limit, 120});
    TWsTestClient Page, Other;
    Open(Page);
    Open(Other);
    const long Before = ResidentKiB();
    Page.SendBinary(PdfJob("saves.wpdf", Pdf, "savesjob"));
    ASSERT_TRUE(WaitUntil([&] { return !RenderersHolding("saves.wpdf").empty(); }));
    PingIsAnswered(Other, 1);
    const auto Messages = ReadRequest(Page, "savesjob", 120s);
    EXPECT_EQ(ErrorOf(Messages), "Job cancelled: The document \"saves.wpdf\" needed more than " +
                                     std::to_string(Limit) + " MiB to draw (RendererMemoryMiB)");
    EXPECT_LT(ResidentKiB() - Before, 32 * 1024);
    EXPECT_TRUE(WaitUntil([] { return ActiveJobsNamed("saves") == 0; }));
    NextJobPrints(Page);
  }
}

// The settings a target gives the printer object reach the spooler job of
// the document the renderer drew.
TEST(RendererTargetTest, TheTargetsSettingsReachTheSpoolerJobOfTheDrawnDocument) {
  ZELVIO_REQUIRE_CUPS_RIG();
  TTempDir Dir;
  const std::string Picture = Dir / "label PO=L.png";
  {
    cairo_surface_t* S = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 20);
    cairo_surface_write_to_png(S, Picture.c_str());
    cairo_surface_destroy(S);
  }
  TCupsPrinter Printer;
  TInstalledPrinter Target(
      json{{"type", 1}, {"name", TCupsRig::Get().Office()}, {"paper", "A4"}, {"duplex", 2}});
  Target.Copies = 2;
  TTestRenderers Drawing;
  const uint32_t Id = Target.PrintJobFile(Picture, Printer, &Drawing.Renderers);
  ASSERT_GT(Id, 0u);
  ipp_t* Job = JobAttributes(static_cast<int>(Id));
  ASSERT_NE(Job, nullptr);
  const auto Text = [&](const char* Name) {
    ipp_attribute_t* A = ippFindAttribute(Job, Name, IPP_TAG_ZERO);
    const char* V = A != nullptr ? ippGetString(A, 0, nullptr) : nullptr;
    return std::string(V != nullptr ? V : "");
  };
  ipp_attribute_t* Copies = ippFindAttribute(Job, "copies", IPP_TAG_INTEGER);
  EXPECT_EQ(Copies != nullptr ? ippGetInteger(Copies, 0) : 0, 2);
  EXPECT_EQ(Text("sides"), "two-sided-long-edge");
  ippDelete(Job);
  // The picture's orientation stays on the printer object, as in-process.
  EXPECT_EQ(Printer.Orientation(), orLandscape);
  EXPECT_EQ(WaitForJobEnd(static_cast<int>(Id)), IPP_JSTATE_COMPLETED);
}

// A document's own errors come back with the kind's texts, and a
// protected PDF's password is decrypted by the service on the renderer's
// request.
TEST(RendererTargetTest, TheKindsErrorsAndPasswordsAreThoseOfTheKinds) {
  ZELVIO_REQUIRE_CUPS_RIG();
  TTestRenderers Drawing;
  TTempDir Dir;
  const std::string Pdf = Dir / "plain.pdf", Locked = Dir / "locked.pdf";
  MakeTestPdf(Pdf, std::vector<std::pair<double, double>>(3, {595.28, 841.89}));
  ASSERT_EQ(std::system(("qpdf --encrypt user owner 256 -- " + Quoted(Pdf) + " " + Quoted(Locked) +
                         " 2>/dev/null")
                            .c_str()),
            0);
  TCupsPrinter Printer;
  Printer.SetPrinter(TCupsRig::Get().Office());
  const TOnDecryptionRequestEvent Decrypt = [](const std::string& E) {
    if (E == "broken") throw std::runtime_error("Cannot decrypt");
    return std::string(E == "sealed-user" ? "user" : "wrong");
  };
  const auto Job = [&](const std::string& Source, const json& Options, const std::string& Ext) {
    const std::string Path = Dir / (UniqueName("kind") + Ext);
    std::ofstream(Path, std::ios::binary)
        << (Ext == ".wpdf" ? WpdfBytes(FileBytes(Source), Options) : Source);
    return Path;
  };
  const struct {
    std::string File;
    std::string Error;
  } Cases[] = {
      {Job(Dir / "missing.pdf", json::object(), ".wpdf"),
       "File is not a PDF document or is corrupted"},
      {Job(Pdf, {{"range", "4"}}, ".wpdf"), "WPDF Invalid Page Range"},
      {Job(Pdf, {{"rotation", 4}}, ".wpdf"), "Invalid WPDF file: WPDF Invalid page rotation"},
      {Job(Locked, {{"password", "sealed-other"}}, ".wpdf"),
       "Password required or invalid password"},
      {Job(Locked, {{"password", "broken"}}, ".wpdf"), "Invalid WPDF file: Cannot decrypt"},
      {Job("this is not a picture", json::object(), ".png"), ""},
  };
  for (const auto& Case : Cases) {
    std::string Error = "(none)";
    try {
      PrintFileInRenderer(Drawing.Renderers, Case.File, Printer, Decrypt, nullptr, nullptr);
    } catch (const std::exception& E) {
      Error = E.what();
    }
    if (Case.Error.empty())
      EXPECT_NE(Error, "(none)") << Case.File;  // the decoder's own words
    else
      EXPECT_EQ(Error, Case.Error) << Case.File;
  }
  const std::string Right = Job(Locked, {{"password", "sealed-user"}, {"range", "2"}}, ".wpdf");
  const uint32_t Id =
      PrintFileInRenderer(Drawing.Renderers, Right, Printer, Decrypt, nullptr, nullptr);
  ASSERT_GT(Id, 0u);
  const auto Kept = KeptDocuments({Id}, std::filesystem::path(Right).filename().string());
  ASSERT_EQ(Kept.size(), 1u);
  EXPECT_EQ(PageTexts(Kept[0]), std::vector<int>{2});
}

// A renderer that cannot be started fails the document with the reason,
// each time it is asked for.
TEST(RendererTargetTest, AMissingRendererFailsTheDocumentWithTheReason) {
  ZELVIO_REQUIRE_CUPS_RIG();
  TTestRenderers Missing("/nonexistent/zelvio-renderer");
  TTempDir Dir;
  const std::string Picture = Dir / "1,1,photo.png";
  std::ofstream(Picture) << "not read";
  TCupsPrinter Printer;
  Printer.SetPrinter(TCupsRig::Get().Office());
  for (int Time = 0; Time < 2; ++Time) {
    std::string Error;
    try {
      PrintFileInRenderer(Missing.Renderers, Picture, Printer, nullptr, nullptr, nullptr);
    } catch (const std::exception& E) {
      Error = E.what();
    }
    EXPECT_EQ(Error,
              "The document \"photo.png\" could not be drawn: the renderer "
              "/nonexistent/zelvio-renderer could not be started: No such file or directory");
  }
}

// Through the whole service: the job's renderer asks for the box, and the
// service shows it with the user interface it was given, on its main thread.
TEST_F(RendererWireTest, TheDuplexBoxOfAPageJobIsShownByTheServicesUserInterface) {
  TManualUi Ui(mbOK, &Rig->Main());
  const TUsingUi Using(*Rig, Ui);
  TWsTestClient Page;
  Open(Page);
  const std::string Pdf = RawPdf(4, "BT ET");
  const std::string Zip = MakeZip(
      {{"1,1,turn.wpdf",
        WpdfBytes(Pdf, {{"manual_duplex", true}, {"duplex_message", "Turn the pile over"}})}});
  const json Printer = {{"type", 1}, {"name", TCupsRig::Get().Office()}, {"paper", "A4"}};
  Page.SendBinary(JobFrame(Package(Zip, Printer.dump()), "duplexw1"));
  const auto Messages = ReadRequest(Page, "duplexw1");
  EXPECT_EQ(ErrorOf(Messages), "");
  const auto Shown = Ui.Snapshot();
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Title, "Duplex");
  EXPECT_EQ(Shown[0].Text, "Turn the pile over");
  EXPECT_TRUE(Shown[0].OnMain);
}

// The duplex box between the two passes of a manual two-sided PDF is the
// renderer's request, shown by the service; each pass is a spooler job.
TEST(RendererTargetTest, ManualDuplexAsksTheServiceForTheBoxBetweenTheTwoDocuments) {
  ZELVIO_REQUIRE_CUPS_RIG();
  TTestRenderers Drawing;
  TMainLoopThread Main;
  TManualUi Ui(mbOK);
  // The service's boxes answer the renderer's requests.
  TKeptRenderer Asking(Drawing.Pool, {}, TJobServices{&Main.Main(), &Ui});
  TTempDir Dir;
  MakeTestPdf(Dir / "four.pdf", std::vector<std::pair<double, double>>(4, {595.28, 841.89}));
  const std::string Job = Dir / (UniqueName("duplex") + ".wpdf");
  std::ofstream(Job, std::ios::binary) << WpdfBytes(
      FileBytes(Dir / "four.pdf"), {{"manual_duplex", true}, {"duplex_message", "Turn it over"}});
  TCupsPrinter Printer;
  Printer.SetPrinter(TCupsRig::Get().Office());
  Printer.PaperSize().SetPaperName("A4");
  const uint32_t Id = PrintFileInRenderer(Asking, Job, Printer, nullptr, nullptr, nullptr);
  ASSERT_GT(Id, 0u);
  const auto Shown = Ui.Snapshot();
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Title, "Duplex");
  EXPECT_EQ(Shown[0].Text, "Turn it over");
  const auto Kept = KeptDocuments({Id, Id}, std::filesystem::path(Job).filename().string());
  ASSERT_EQ(Kept.size(), 2u);
  EXPECT_EQ(PageTexts(Kept[0]), (std::vector<int>{4, 2}));
  EXPECT_EQ(PageTexts(Kept[1]), (std::vector<int>{1, 3}));
}

}  // namespace
