// Word-processor and spreadsheet jobs and plain office documents, converted
// by LibreOffice and printed on the office printer of the private CUPS rig:
// the pages, their order and copies in the PDFs the printer kept (checked
// with pdftotext), passwords, and the exact error texts.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "KindsTestSupport.h"
#include "OfficeTestSupport.h"
#include "WPDFTestSupport.h"
#include "core/KorUtils.h"
#include "core/Process.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileBase.h"
#include "printjobs/FileWXLS.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/OfficeInstance.h"
#include "printjobs/OfficeProfile.h"
#include "support/MainLoopThread.h"
#include "support/ManualUi.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const WordPrefix = "Microsoft Word seems not to be installed in this machine. \r\n ";
const char* const ExcelPrefix = "Microsoft Excel seems not to be installed in this machine. \r\n ";

// The page's encryption of a password, as the tests' decryption event undoes it.
std::string Decrypt(const std::string& Encrypted) {
  if (Encrypted.rfind("enc:", 0) != 0) throw std::runtime_error("cannot decrypt");
  return Encrypted.substr(4);
}

// The box around the ink of a PDF's first page and the page's size, in
// inches, from pdftoppm's grey picture at 50 dpi.
struct TInk {
  double PageWidth = 0, PageHeight = 0;
  double Left = 0, Top = 0, Right = 0, Bottom = 0;  // Right < Left: no ink
};
TInk InkOf(const std::string& Pdf, const std::string& Work) {
  constexpr double Dpi = 50;
  const std::string Out = Work + "/ink";
  Shell("pdftoppm -r 50 -gray -singlefile -f 1 -l 1 " + Quoted(Pdf) + " " + Quoted(Out));
  std::ifstream In(Out + ".pgm", std::ios::binary);
  std::string Magic;
  int W = 0, H = 0, Max = 0;
  In >> Magic >> W >> H >> Max;
  In.get();
  std::vector<unsigned char> Pixels(static_cast<size_t>(W) * H);
  In.read(reinterpret_cast<char*>(Pixels.data()), static_cast<std::streamsize>(Pixels.size()));
  TInk Ink{W / Dpi, H / Dpi, 1e9, 1e9, -1, -1};
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X)
      if (Pixels[static_cast<size_t>(Y) * W + X] < 128) {
        Ink.Left = std::min(Ink.Left, X / Dpi);
        Ink.Top = std::min(Ink.Top, Y / Dpi);
        Ink.Right = std::max(Ink.Right, (X + 1) / Dpi);
        Ink.Bottom = std::max(Ink.Bottom, (Y + 1) / Dpi);
      }
  return Ink;
}

TEST(WXLSPageRangeTest, FromAndToChooseThePagesOfTheConversion) {
  const struct {
    int From, To, PageCount;
    const char* Range;
  } Cases[] = {
      {0, 0, 3, "1-3"}, {2, 3, 3, "2-3"}, {-1, 2, 3, "1-2"},
      {2, 0, 3, "2-3"}, {2, 9, 3, "2-3"},  // beyond the end: to the end
      {4, 0, 3, ""},                       // nothing left to print
      {3, 2, 3, ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(WXLSPageRange(C.From, C.To, C.PageCount), C.Range) << C.From << "-" << C.To;
}

TEST(OfficeMacroTest, IsFoundBesideTheProgramOrAtTheInstallPrefixAndItsAbsenceSaysWhere) {
  // The build tree: beside the programs, the file of the source tree.
  const std::string Built = FindOfficeMacro(ZELVIO_BINARY_DIR);
  EXPECT_EQ(Built, ZELVIO_BINARY_DIR "/office/Convert.bas");
  EXPECT_EQ(FileBytes(Built), FileBytes(ZELVIO_SOURCE_DIR "/data/office/Convert.bas"));
  // An install prefix: bin/ and share/zelvio/office/.
  TTempDir Prefix;
  fs::create_directories(Prefix / "usr/bin");
  fs::create_directories(Prefix / "usr/share/zelvio/office");
  fs::copy_file(Built, Prefix / "usr/share/zelvio/office/Convert.bas");
  EXPECT_EQ(FindOfficeMacro(Prefix / "usr/bin"), Prefix / "usr/share/zelvio/office/Convert.bas");
  // Neither: the failure names both places.
  fs::remove(Prefix / "usr/share/zelvio/office/Convert.bas");
  try {
    FindOfficeMacro(Prefix / "usr/bin");
    ADD_FAILURE() << "found a macro that is not there";
  } catch (const EOfficeConverter& E) {
    EXPECT_EQ(std::string(E.what()), "The LibreOffice conversion macro is missing: neither " +
                                         (Prefix / "usr/bin/office/Convert.bas") + " nor " +
                                         (Prefix / "usr/share/zelvio/office/Convert.bas") +
                                         " exists");
  }
  // The module LibreOffice keeps: the macro, XML-escaped, with its two entry points.
  const std::string Module = OfficeMacroModule(Built);
  EXPECT_NE(Module.find("script:name=\"Module1\""), std::string::npos);
  EXPECT_NE(Module.find("Sub Convert(Folder As String)"), std::string::npos);
  EXPECT_NE(Module.find("Sub Ready(Url As String)"), std::string::npos);
  EXPECT_NE(Module.find("= &quot;Hidden&quot;"), std::string::npos);
  EXPECT_THROW(OfficeMacroModule(Prefix / "none.bas"), EOfficeConverter);
}

class OfficeOnRig : public ::testing::Test {
 protected:
  // The samples are made once for the whole run of the rig (each test runs
  // in a process of its own) and kept in the rig's folder.
  static void SetUpTestSuite() {
    if (!TCupsRig::Available()) return;
    Samples = TCupsRig::Get().Dir() + "/office-samples";
    fs::create_directories(Samples);
    Made = MakeOfficeSamples(
        Samples,
        {{Sample("four.docx"), "MS Word 2007 XML", false, 4},
         {Sample("one.docx"), "MS Word 2007 XML", false, 1},
         {Sample("secret-utf8.odt"), "writer8", false, 2, 0, "s\u00e9same \u79d8\u5bc6"},
         {Sample("three.xlsx"), "Calc MS Excel 2007 XML", true, 3},
         // Page sizes in hundredths of a millimetre.
         {Sample("wide.pptx"), "Impress MS PowerPoint 2007 XML", false, 2, 0, "", true},
         {Sample("classic.pptx"), "Impress MS PowerPoint 2007 XML", false, 1, 0, "", true, 25400,
          19050},
         {Sample("a4.xlsx"), "Calc MS Excel 2007 XML", true, 1, 0, "", false, 21000, 29700},
         {Sample("letter.docx"), "MS Word 2007 XML", false, 1, 40, "", false, 21590, 27940}});
  }
  static std::string Sample(const std::string& Name) { return Samples + "/" + Name; }

  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    if (!Made) GTEST_SKIP() << "LibreOffice (soffice) is not installed: scripts/setup.sh adds it";
    P.SetPrinter(TCupsRig::Get().Office());
    P.PaperSize().SetPaperName("A4");
    P.SetCopies(1);
  }
  // A job file of the sample with the trailer Options, named after Stem.
  std::string JobFile(const std::string& Stem, const std::string& Sample, const json& Options,
                      const std::string& Extension) {
    const std::string Path = Dir / (UniqueName(Stem) + Extension);
    WriteFile(Path, WithTrailer(FileBytes(Sample), Options.dump()));
    return Path;
  }
  // Prints Path by its kind with the fixture's services (its LibreOffice).
  uint32_t Print(const std::string& Path, const TOnDecryptionRequestEvent& Decrypting = nullptr) {
    TFileKindHooks Hooks;
    Hooks.OnPasswordDecryptionRequest = Decrypting;
    Hooks.Services = &Services;
    return PrintFileByKind(Path, P, Hooks, nullptr);
  }
  // The fixture's LibreOffice from now on is one with Settings.
  void UseOffice(const TOfficeSettings& Settings) {
    Office = std::make_unique<TOfficeConverter>(Settings);
    Services.Office = Office.get();
  }
  std::string PrintError(const std::string& Path) {
    try {
      Print(Path, Decrypt);
    } catch (const std::runtime_error& E) {
      return E.what();
    }
    return "printed";
  }
  // The pages of each document kept for the job file, in print order.
  std::vector<std::vector<int>> KeptPages(const std::string& Job, uint32_t Id, size_t Count) {
    std::vector<std::vector<int>> Pages;
    const auto Kept = KeptDocuments(std::vector<uint32_t>(Count, Id), fs::path(Job).filename());
    for (const auto& Pdf : Kept) Pages.push_back(PageTexts(Pdf));
    return Pages;
  }

  static inline std::string Samples;
  static inline bool Made = false;
  TCupsPrinter P;
  TTempDir Dir;
  // The service's LibreOffice, as the job's services hand it to the kinds.
  std::unique_ptr<TOfficeConverter> Office = std::make_unique<TOfficeConverter>();
  TJobServices Services{nullptr, nullptr, Office.get(), nullptr};
};

TEST_F(OfficeOnRig, WordRangeWithCopiesPrintsThePagesCollatedAndCutsTheTrailer) {
  P.SetCopies(2);
  const std::string Job = JobFile("word", Sample("four.docx"), {{"range", "2-3"}}, ".wdoc");
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = Print(Job));
  ASSERT_GT(Id, 0u);
  EXPECT_EQ(P.Title, fs::path(Job).filename().string());
  EXPECT_EQ(KeptPages(Job, Id, 1), (std::vector<std::vector<int>>{{2, 3, 2, 3}}));
  // The job file is the plain document again.
  EXPECT_EQ(FileBytes(Job), FileBytes(Sample("four.docx")));
}

TEST_F(OfficeOnRig, WordManualDuplexPrintsTwoPassesWithTheMessageBetween) {
  TMainLoopThread Main;
  TManualUi Ui(mbOK);
  Services.Main = &Main.Main();
  Services.Ui = &Ui;
  const struct {
    std::string Sample;
    json Options;
    std::vector<std::vector<int>> Documents;
  } Cases[] = {
      {Sample("four.docx"),
       {{"manual_duplex", true}, {"duplex_message", "Turn over"}},
       {{4, 2}, {1, 3}}},
      {Sample("four.docx"), {{"manual_duplex", true}, {"reverse", true}}, {{1, 3}, {4, 2}}},
      // The first pass has no page: nothing prints before the message.
      {Sample("one.docx"), {{"manual_duplex", true}}, {{1}}},
  };
  for (const auto& Case : Cases) {
    const std::string Job = JobFile("duplex", Case.Sample, Case.Options, ".wdoc");
    const size_t Boxes = Ui.Snapshot().size();
    uint32_t Id = 0;
    ASSERT_NO_THROW(Id = Print(Job)) << Case.Options;
    const auto Shown = Ui.Snapshot();
    ASSERT_EQ(Shown.size(), Boxes + 1) << Case.Options;
    EXPECT_EQ(Shown.back().Title, "Duplex");
    if (Case.Options.contains("duplex_message")) EXPECT_EQ(Shown.back().Text, "Turn over");
    EXPECT_EQ(KeptPages(Job, Id, Case.Documents.size()), Case.Documents) << Case.Options;
  }
}

TEST_F(OfficeOnRig, PasswordProtectedDocumentsOpenOnlyWithTheRightPassword) {
  const std::string Right = JobFile("secret", Sample("secret-utf8.odt"),
                                    {{"password", "enc:s\u00e9same \u79d8\u5bc6"}}, ".wdoc");
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = Print(Right, Decrypt));
  EXPECT_EQ(KeptPages(Right, Id, 1), (std::vector<std::vector<int>>{{1, 2}}));

  // A wrong password and no password: LibreOffice cannot open it, which is
  // the office application's error, and nothing is printed.
  for (const json& Options : {json{{"password", "enc:guess"}}, json::object()}) {
    const std::string Wrong = JobFile("secret", Sample("secret-utf8.odt"), Options, ".wdoc");
    const std::string Error = PrintError(Wrong);
    EXPECT_EQ(Error.rfind("Error on printing Word doc: ", 0), 0u) << Error;
    EXPECT_EQ(FindSpoolerJobId(Wrong, P), 0u);
  }
}

TEST_F(OfficeOnRig, SpreadsheetPrintsFromToOfTheConversionAndEndsOnTheDefaultPrinter) {
  P.SetCopies(2);
  const struct {
    json Options;
    std::vector<int> Pages;
  } Cases[] = {
      {{{"from", 2}, {"to", 3}}, {2, 3, 2, 3}},
      {{{"from", 0}, {"to", 0}}, {1, 2, 3, 1, 2, 3}},
      {{{"from", 2.0}}, {2, 3, 2, 3}},        // a whole number written with a point
      {{{"from", 2.5}}, {1, 2, 3, 1, 2, 3}},  // a fraction: of another type
  };
  for (const auto& Case : Cases) {
    P.SetPrinter(TCupsRig::Get().Office());
    P.SetCopies(2);
    const std::string Job = JobFile("sheet", Sample("three.xlsx"), Case.Options, ".wxls");
    const std::string Before = FileBytes(Job);
    uint32_t Id = 0;
    ASSERT_NO_THROW(Id = Print(Job)) << Case.Options;
    EXPECT_EQ(KeptPages(Job, Id, 1), std::vector<std::vector<int>>{Case.Pages}) << Case.Options;
    EXPECT_EQ(FileBytes(Job), Before) << "the workbook keeps its trailer";
    EXPECT_EQ(P.PrinterName(), TCupsRig::Get().DefaultQueue());
  }
  // Also after a failure.
  P.SetPrinter(TCupsRig::Get().Office());
  const std::string Bad = Dir / "bad.wxls";
  WriteFile(Bad, WithTrailer("x", "{}").substr(0, 5) + std::string("\x01\0\0\0", 4));
  EXPECT_NE(PrintError(Bad), "printed");
  EXPECT_EQ(P.PrinterName(), TCupsRig::Get().DefaultQueue());
}

TEST_F(OfficeOnRig, FailuresCarryTheOfficeApplicationsTexts) {
  const std::string Word = JobFile("bad", Sample("four.docx"), json::object(), ".wdoc");
  // A trailer whose length is 1.
  std::string Bytes = FileBytes(Sample("four.docx")) + std::string("\x01\0\0\0", 4);
  WriteFile(Word, Bytes);
  EXPECT_EQ(PrintError(Word),
            std::string(WordPrefix) + "Exception: Invalid WDOC file: Invalid metadata");
  const std::string Sheet = Dir / (UniqueName("bad") + ".wxls");
  WriteFile(Sheet, FileBytes(Sample("three.xlsx")) + std::string("\x01\0\0\0", 4));
  EXPECT_EQ(PrintError(Sheet),
            std::string(ExcelPrefix) + "Exception: Invalid WXLS file: Invalid metadata");

  // A range beyond the conversion's pages.
  const std::string Range = JobFile("range", Sample("four.docx"), {{"range", "3-5"}}, ".wdoc");
  EXPECT_EQ(PrintError(Range), std::string(WordPrefix) + "Exception: WDOC Invalid Page Range");

  // A document LibreOffice cannot open: a .docx cut short.
  const std::string Damaged = Dir / (UniqueName("damaged") + ".wdoc");
  WriteFile(Damaged, WithTrailer(FileBytes(Sample("four.docx")).substr(0, 2500), "{}"));
  const std::string Error = PrintError(Damaged);
  EXPECT_EQ(Error.rfind("Error on printing Word doc: ", 0), 0u) << Error;

  // LibreOffice missing: PATH without it.
  const std::string Path = getenv("PATH");
  setenv("PATH", Dir.Path().c_str(), 1);
  const std::string Missing = JobFile("missing", Sample("one.docx"), json::object(), ".wdoc");
  const std::string NotThere = PrintError(Missing);
  const std::string MissingSheet =
      JobFile("missing", Sample("three.xlsx"), json::object(), ".wxls");
  const std::string SheetNotThere = PrintError(MissingSheet);
  setenv("PATH", Path.c_str(), 1);
  EXPECT_EQ(NotThere,
            std::string(WordPrefix) +
                "EOfficeConverter: LibreOffice cannot be started: No such file or directory");
  EXPECT_EQ(SheetNotThere, std::string(ExcelPrefix) +
                               "EOfficeConverter: LibreOffice cannot be started: No such file or "
                               "directory");
}

// Whether process Pid runs (a zombie, ended and waiting to be reaped, does not).
bool Running(int Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  if (!std::getline(Stat, Line)) return false;
  const auto Paren = Line.rfind(')');
  return Paren != std::string::npos && Paren + 2 < Line.size() && Line[Paren + 2] != 'Z';
}

TEST_F(OfficeOnRig, ConversionThatPassesItsTimeOutIsEndedWithEverythingItStarted) {
  // A stand-in for LibreOffice that never finishes and leaves a child behind.
  const std::string Script = Dir / "soffice";
  const std::string Pids = Dir / "pids";
  WriteFile(Script, "#!/bin/sh\nsleep 60 &\necho $$ $! > '" + Pids + "'\nwait\n");
  fs::permissions(Script, fs::perms::owner_all);
  UseOffice(TOfficeSettings{std::chrono::seconds(1), Script});
  const std::string Job = JobFile("slow", Sample("one.docx"), json::object(), ".docx");
  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  try {
    Print(Job);
  } catch (const std::exception& E) {
    Error = E.what();
  }
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(Error, "LibreOffice did not finish the conversion within 1 s and was ended");
  EXPECT_LT(Took, std::chrono::seconds(5));
  int Shell = 0, Sleep = 0;
  std::ifstream(Pids) >> Shell >> Sleep;
  ASSERT_GT(Sleep, 0);
  EXPECT_FALSE(Running(Sleep)) << "the conversion's child is still running";
}

TEST_F(OfficeOnRig, TheKeptLibreOfficeEndsWhenIdleAndWhenTheServiceStops) {
  const std::string Doc = Dir / (UniqueName("idle") + ".docx");
  fs::copy_file(Sample("one.docx"), Doc);
  UseOffice(TOfficeSettings{std::chrono::seconds(120), "soffice", std::chrono::milliseconds(500)});
  ASSERT_NO_THROW(Print(Doc));
  EXPECT_TRUE(Office->InstanceRunning());
  bool Ended = false;
  for (int Try = 0; Try < 100 && !Ended; ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Ended = !Office->InstanceRunning();
  }
  EXPECT_TRUE(Ended) << "still running after 5 s without a conversion";
  // A job starts one again; the service's stop ends it.
  UseOffice(TOfficeSettings{});
  ASSERT_NO_THROW(Print(Doc));
  EXPECT_TRUE(Office->InstanceRunning());
  Office->Stop();
  EXPECT_FALSE(Office->InstanceRunning());
}

TEST_F(OfficeOnRig, AMissingMacroFailsEveryConversionWithItsPlace) {
  const std::string Missing = Dir / "none.bas";
  setenv("ZELVIO_OFFICE_MACRO", Missing.c_str(), 1);
  const std::string Word = JobFile("nomacro", Sample("one.docx"), json::object(), ".wdoc");
  const std::string Secret = JobFile("nomacro", Sample("secret-utf8.odt"),
                                     {{"password", "enc:s\u00e9same \u79d8\u5bc6"}}, ".wdoc");
  const std::string Expected =
      std::string(WordPrefix) +
      "EOfficeConverter: The LibreOffice conversion macro is missing: " + Missing +
      " does not exist";
  EXPECT_EQ(PrintError(Word), Expected);
  EXPECT_EQ(PrintError(Secret), Expected);
  setenv("ZELVIO_OFFICE_MACRO", ZELVIO_BINARY_DIR "/office/Convert.bas", 1);
  EXPECT_EQ(PrintError(JobFile("macro", Sample("one.docx"), json::object(), ".wdoc")), "printed");
}

// The process ids of the programs named Name running on Profile.
std::vector<int> OnProfile(const std::string& Profile, const std::string& Name) {
  std::vector<int> Pids;
  for (const TFoundProcess& P : FindProcessesByArgument(OfficeProfileArgument(Profile))) {
    std::ifstream Comm("/proc/" + std::to_string(P.Pid) + "/comm");
    std::string Command;
    std::getline(Comm, Command);
    if (Command == Name) Pids.push_back(P.Pid);
  }
  return Pids;
}

TEST_F(OfficeOnRig, AKeptLibreOfficeThatCrashedIsStartedAgainAndEndsWhenIdle) {
  const std::string Profile = Dir / "kept";
  TOfficeInstance Kept(Profile);
  TOfficeRun Run;
  Run.Module = OfficeMacroModule(OfficeMacroFile());
  const auto Converts = [&](const std::string& Name) {
    const std::string Folder = Dir / Name;
    fs::create_directory(Folder);
    fs::copy_file(Sample("one.docx"), Folder + "/input");
    std::error_code Ec;
    return Kept.Convert(Folder, Run) && fs::file_size(Folder + "/output.pdf", Ec) > 0 && !Ec;
  };
  const auto WaitEnded = [&] {
    for (int Try = 0; Try < 200 && Kept.Running(); ++Try)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !Kept.Running();
  };
  EXPECT_FALSE(Kept.Running());
  ASSERT_TRUE(Converts("first"));
  ASSERT_TRUE(Kept.Running());
  const int First = Kept.ProcessGroup();
  EXPECT_GT(First, 0);

  // LibreOffice's own process dies (a crash): the next conversion starts
  // another one on the same profile and is converted by it.
  const std::vector<int> Office = OnProfile(Profile, "soffice.bin");
  ASSERT_FALSE(Office.empty());
  for (const int Pid : Office) kill(Pid, SIGKILL);
  EXPECT_TRUE(WaitEnded()) << "the kept LibreOffice still counts as running";
  ASSERT_TRUE(Converts("again"));
  EXPECT_TRUE(Kept.Running());
  EXPECT_NE(Kept.ProcessGroup(), First);
  EXPECT_EQ(OnProfile(Profile, "soffice.bin").size(), 1u);

  // Idle: ended by its idle thread, nothing left on the profile.
  Kept.SetIdleTime(std::chrono::milliseconds(300));
  EXPECT_TRUE(WaitEnded()) << "still running after 10 s without a conversion";
  EXPECT_TRUE(OnProfile(Profile, "soffice.bin").empty());
  // Started again by the next conversion; Stop ends it at once.
  Kept.SetIdleTime(std::chrono::minutes(5));
  ASSERT_TRUE(Converts("last"));
  Kept.Stop();
  EXPECT_FALSE(Kept.Running());
  EXPECT_TRUE(FindProcessesByArgument(OfficeProfileArgument(Profile)).empty());
}

TEST_F(OfficeOnRig, ALibreOfficeLeftByAKilledServiceIsEndedBeforeANewOneStarts) {
  Office->Stop();
  // What a killed service leaves: a process group on the kept profile,
  // named in the pid file.
  const std::string Profile = TempFolder() + "office-instance";
  auto* Left = new TChildProcess;  // never ended by this test: as if killed
  std::string Error;
  ASSERT_TRUE(
      Left->Start({"sh", "-c", "sleep 60", "-env:UserInstallation=file://" + Profile}, {}, Error))
      << Error;
  WriteFile(Profile + ".pid", std::to_string(Left->Pid()) + "\n");
  const int Pid = Left->Pid();
  ASSERT_TRUE(Running(Pid));
  const std::string Doc = Dir / (UniqueName("left") + ".docx");
  fs::copy_file(Sample("one.docx"), Doc);
  ASSERT_NO_THROW(Print(Doc));
  EXPECT_FALSE(Running(Pid));
  delete Left;  // reaps it
}

TEST_F(OfficeOnRig, PlainOfficeDocumentsAreConvertedAndPrintedWithTheirCopies) {
  P.SetCopies(2);
  const std::string Doc = Dir / (UniqueName("letter") + ".docx");
  fs::copy_file(Sample("four.docx"), Doc);
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = Print(Doc));
  EXPECT_EQ(KeptPages(Doc, Id, 1), (std::vector<std::vector<int>>{{1, 2, 3, 4, 1, 2, 3, 4}}));
}

TEST_F(OfficeOnRig, OfficePagesAreLaidOutForThePaperAsTheOfficeApplicationWould) {
  P.PaperSize().SetPaperName("Letter");
  const TPaperRect Paper = P.PaperSize().PaperRect();
  const double Dpi = P.XDPI();
  const double HardLeft = (Paper.WorkRect.Left - Paper.PhysicalRect.Left) / Dpi;
  const double HardTop = (Paper.WorkRect.Top - Paper.PhysicalRect.Top) / Dpi;
  const struct {
    const char* Sample;
    const char* Extension;  // the job file's kind
    bool Turned;
    bool AtItsMargins;  // actual size, where the page's own margins put it
  } Cases[] = {
      {"wide.pptx", ".pptx", true, false},    // 28 x 15.75 cm: turned and shrunk
      {"classic.pptx", ".pptx", true, true},  // 10 x 7.5 in: turned, fits the sheet
      {"a4.xlsx", ".wxls", false, false},     // taller than Letter: shrunk
      {"letter.docx", ".wdoc", false, true},  // Letter on Letter
      {"letter.docx", ".docx", false, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Sample + std::string(Case.Extension));
    const std::string Stem = UniqueName("laid");
    const std::string Job =
        std::string(Case.Extension) == ".wxls" || std::string(Case.Extension) == ".wdoc"
            ? JobFile(Stem, Sample(Case.Sample), json::object(), Case.Extension)
            : Dir / (Stem + Case.Extension);
    if (!fs::exists(Job)) fs::copy_file(Sample(Case.Sample), Job);
    std::unique_ptr<TConvertedPdf> Converted;
    ASSERT_NO_THROW(Converted = Office->Convert(Sample(Case.Sample), ""));
    TInk From = InkOf(Converted->PdfFile(), Dir.Path());
    uint32_t Id = 0;
    ASSERT_NO_THROW(Id = Print(Job));
    const auto Kept = KeptDocuments({Id}, fs::path(Job).filename());
    ASSERT_EQ(Kept.size(), 1u);
    const TInk To = InkOf(Kept[0], Dir.Path());
    ASSERT_GT(From.Right, From.Left);
    ASSERT_GT(To.Right, To.Left);
    // The sheet is Letter; the page's ink lies wholly on it, none at its
    // edges, in the printable area unless the page's own margins say
    // otherwise.
    EXPECT_NEAR(To.PageWidth, 8.5, 0.05);
    EXPECT_NEAR(To.PageHeight, 11, 0.05);
    if (Case.Turned) {
      // A quarter turn anticlockwise: the page's top becomes the sheet's left.
      From = {From.PageHeight, From.PageWidth,
              From.Top,        From.PageWidth - From.Right,
              From.Bottom,     From.PageWidth - From.Left};
    }
    const double Scale = (To.Right - To.Left) / (From.Right - From.Left);
    EXPECT_NEAR((To.Bottom - To.Top) / (From.Bottom - From.Top), Scale, 0.03)
        << "drawn whole, not cut";
    EXPECT_LE(Scale, 1.02) << "never enlarged";
    EXPECT_GT(To.Left, 0.02);
    EXPECT_GT(To.Top, 0.02);
    EXPECT_LT(To.Right, To.PageWidth - 0.02);
    EXPECT_LT(To.Bottom, To.PageHeight - 0.02);
    if (Case.AtItsMargins) {
      EXPECT_NEAR(Scale, 1, 0.02);
      EXPECT_NEAR(To.Left, From.Left, 0.05);
      EXPECT_NEAR(To.Top, From.Top, 0.05);
    } else {
      EXPECT_LT(Scale, 0.99);
      EXPECT_GE(To.Left, HardLeft - 0.03);
      EXPECT_GE(To.Top, HardTop - 0.03);
    }
  }
}

}  // namespace
}  // namespace zelvio::test
