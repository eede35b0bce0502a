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

class OfficeOnRig : public ::testing::Test {
 protected:
  // The samples are made once for the whole run of the rig (each test runs
  // in a process of its own) and kept in the rig's folder.
  static void SetUpTestSuite() {
    if (!TCupsRig::Available()) return;
    Samples = TCupsRig::Get().Dir() + "/office-samples";
    fs::create_directories(Samples);
    Made = MakeOfficeSamples(
        Samples, {{Sample("four.docx"), "MS Word 2007 XML", false, 4},
                  {Sample("one.docx"), "MS Word 2007 XML", false, 1},
                  {Sample("secret-utf8.odt"), "writer8", false, 2, 0, "s\u00e9same \u79d8\u5bc6"},
                  {Sample("three.xlsx"), "Calc MS Excel 2007 XML", true, 3}});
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
  std::string PrintError(const std::string& Path) {
    try {
      PrintFileByKind(Path, P, Decrypt, nullptr);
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
};

TEST_F(OfficeOnRig, WordRangeWithCopiesPrintsThePagesCollatedAndCutsTheTrailer) {
  P.SetCopies(2);
  const std::string Job = JobFile("word", Sample("four.docx"), {{"range", "2-3"}}, ".wdoc");
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = PrintFileByKind(Job, P, nullptr, nullptr));
  ASSERT_GT(Id, 0u);
  EXPECT_EQ(P.Title, fs::path(Job).filename().string());
  EXPECT_EQ(KeptPages(Job, Id, 1), (std::vector<std::vector<int>>{{2, 3, 2, 3}}));
  // The job file is the plain document again.
  EXPECT_EQ(FileBytes(Job), FileBytes(Sample("four.docx")));
}

TEST_F(OfficeOnRig, WordManualDuplexPrintsTwoPassesWithTheMessageBetween) {
  TMainLoopThread Main;
  TManualUi Ui(mbOK);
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
    ASSERT_NO_THROW(Id = PrintFileByKind(Job, P, nullptr, nullptr)) << Case.Options;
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
  ASSERT_NO_THROW(Id = PrintFileByKind(Right, P, Decrypt, nullptr));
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
  };
  for (const auto& Case : Cases) {
    P.SetPrinter(TCupsRig::Get().Office());
    P.SetCopies(2);
    const std::string Job = JobFile("sheet", Sample("three.xlsx"), Case.Options, ".wxls");
    const std::string Before = FileBytes(Job);
    uint32_t Id = 0;
    ASSERT_NO_THROW(Id = PrintFileByKind(Job, P, nullptr, nullptr)) << Case.Options;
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
  SetOfficeProgram(Script);
  SetOfficeConversionTimeout(std::chrono::seconds(1));
  const std::string Job = JobFile("slow", Sample("one.docx"), json::object(), ".docx");
  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  try {
    PrintFileByKind(Job, P, nullptr, nullptr);
  } catch (const std::exception& E) {
    Error = E.what();
  }
  const auto Took = std::chrono::steady_clock::now() - Start;
  SetOfficeProgram("soffice");
  SetOfficeConversionTimeout(std::chrono::seconds(120));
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
  SetOfficeIdleTime(std::chrono::milliseconds(500));
  ASSERT_NO_THROW(PrintFileByKind(Doc, P, nullptr, nullptr));
  EXPECT_TRUE(OfficeInstanceRunning());
  bool Ended = false;
  for (int Try = 0; Try < 100 && !Ended; ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Ended = !OfficeInstanceRunning();
  }
  EXPECT_TRUE(Ended) << "still running after 5 s without a conversion";
  SetOfficeIdleTime(std::chrono::minutes(5));
  // The next job starts it again; the service's stop ends it.
  ASSERT_NO_THROW(PrintFileByKind(Doc, P, nullptr, nullptr));
  EXPECT_TRUE(OfficeInstanceRunning());
  StopOfficeInstance();
  EXPECT_FALSE(OfficeInstanceRunning());
}

TEST_F(OfficeOnRig, ALibreOfficeLeftByAKilledServiceIsEndedBeforeANewOneStarts) {
  StopOfficeInstance();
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
  ASSERT_NO_THROW(PrintFileByKind(Doc, P, nullptr, nullptr));
  EXPECT_FALSE(Running(Pid));
  delete Left;  // reaps it
}

TEST_F(OfficeOnRig, PlainOfficeDocumentsAreConvertedAndPrintedWithTheirCopies) {
  P.SetCopies(2);
  const std::string Doc = Dir / (UniqueName("letter") + ".docx");
  fs::copy_file(Sample("four.docx"), Doc);
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = PrintFileByKind(Doc, P, nullptr, nullptr));
  EXPECT_EQ(KeptPages(Doc, Id, 1), (std::vector<std::vector<int>>{{1, 2, 3, 4, 1, 2, 3, 4}}));
}

}  // namespace
}  // namespace zelvio::test
