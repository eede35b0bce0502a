// The choice of a job file's kind, files handed to CUPS as they are, and
// the look-up of a job by name, on the private CUPS rig.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include "KindsTestSupport.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileBase.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

// Checks the extension table without a printer, then submits real files through a fixture that
// asks for the CUPS rig before each test. Those tests print with PrintFileByKind or PrintFile and
// use the returned job id to read back copies, state and kept output. Names from UniqueName keep
// the jobs apart, because FindSpoolerJobId goes by name and the rig's queues are shared.
TEST(FileKindsTest, ExtensionChoosesTheKindInAnyLetterCase) {
  const struct {
    const char* Extension;
    TFileKind Kind;
  } Cases[] = {
      {".png", fkImage},
      {".JPG", fkImage},
      {".Jpeg", fkImage},
      {".bmp", fkImage},
      {".xpm", fkImage},
      {".ico", fkImage},
      {".pnm", fkImage},
      {".PBM", fkImage},
      {".pgm", fkImage},
      {".ppm", fkImage},
      {".gif", fkGeneric},
      {".pdf", fkGeneric},
      {".txt", fkGeneric},
      {"", fkGeneric},
      {".", fkGeneric},
      {"png", fkGeneric},
      {".doc", fkDocumentGeneric},
      {".DOCX", fkDocumentGeneric},
      {".rtf", fkDocumentGeneric},
      {".xls", fkDocumentGeneric},
      {".xlsx", fkDocumentGeneric},
      {".ppt", fkDocumentGeneric},
      {".pps", fkDocumentGeneric},
      {".pptx", fkDocumentGeneric},
      {".odt", fkDocumentGeneric},
      {".ods", fkGeneric},
      {".wpdf", fkWPDF},
      {".WTXT", fkWTXT},
      {".wxls", fkWXLS},
      {".wdoc", fkWDOC},
      {".html", fkHTML},
      {".HTM", fkHTML},
      {".whtml", fkHTML},
      {".xhtml", fkGeneric},
  };
  // The whole extension counts, dot included: "png" and ".xhtml" stay fkGeneric although ".png"
  // and ".html" have kinds of their own.
  for (const auto& Case : Cases)
    EXPECT_EQ(GetFileKind(Case.Extension), Case.Kind) << Case.Extension;
}

class FileKindsOnRig : public ::testing::Test {
 protected:
  void SetUp() override { ZELVIO_REQUIRE_CUPS_RIG(); }
  const TCupsRig& Rig() { return TCupsRig::Get(); }
  TTempDir Dir;
};

void WriteSmallPdf(const std::string& Path) {
  cairo_surface_t* S = cairo_pdf_surface_create(Path.c_str(), 200, 100);
  cairo_t* Cr = cairo_create(S);
  cairo_rectangle(Cr, 10, 10, 50, 50);
  cairo_fill(Cr);
  cairo_destroy(Cr);
  // The PDF is complete only once its surface is finished, which happens when the last reference
  // goes; the context holds one too, so both are released before returning.
  cairo_surface_destroy(S);
}

TEST_F(FileKindsOnRig, FilesGoToCupsAsOneJobWithTheCopyCount) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  P.PaperSize().SetPaperName("A4");
  P.SetCopies(2);
  const std::string Text = Dir / (UniqueName("note") + ".txt");
  WriteFile(Text, "Hello from a plain text file.\n");
  const std::string Pdf = Dir / (UniqueName("form") + ".pdf");
  WriteSmallPdf(Pdf);
  for (const std::string& File : {Text, Pdf}) {
    const uint32_t Id = PrintFileByKind(File, P, nullptr, nullptr);
    ASSERT_GT(Id, 0u) << File;
    // Two copies are an attribute of one job, not two jobs, so a single id is enough to check
    // them.
    EXPECT_EQ(JobCopies(static_cast<int>(Id)), 2) << File;
    const std::string Name = std::filesystem::path(File).filename().string();
    // P is reused, so the second pass also shows that the text file's title gives way to the
    // PDF's.
    EXPECT_EQ(P.Title, Name);
    EXPECT_EQ(WaitForJobEnd(static_cast<int>(Id)), IPP_JSTATE_COMPLETED) << File;
    EXPECT_FALSE(KeptOfficeDocument(static_cast<int>(Id), Name).empty()) << File;
  }
}

TEST_F(FileKindsOnRig, AFileCupsCannotConvertIsAnErrorOfTheJob) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Office());
  const std::string Name = UniqueName("sheet") + ".ods";
  // The explicit length 8 keeps the zero bytes; without it the string would end after five. The
  // kind of ".ods" is fkGeneric, so the file goes to CUPS unconverted.
  WriteFile(Dir / Name, std::string("PK\x03\x04\x14\x00\x06\x00", 8) + std::string(200, '\x9c'));
  try {
    PrintFileByKind(Dir / Name, P, nullptr, nullptr);
    ADD_FAILURE() << "a document CUPS cannot convert was reported as printed";
  } catch (const EPrinter& E) {
    // rfind from position 0 tests for a prefix, leaving the reason after it open.
    EXPECT_EQ(std::string(E.what()).rfind("Could not print \"" + Name + "\": ", 0), 0u) << E.what();
  }
  // Nothing is left waiting in the queue, and the printer object goes on.
  const uint32_t Left = FindSpoolerJobId(Name, P);
  // An id of 0 means no job was found, which is as good here as a cancelled one.
  if (Left != 0) {
    EXPECT_EQ(JobState(static_cast<int>(Left)), IPP_JSTATE_CANCELED);
  }
  const std::string Text = Dir / (UniqueName("after") + ".txt");
  WriteFile(Text, "next\n");
  EXPECT_GT(PrintFileByKind(Text, P, nullptr, nullptr), 0u);
}

TEST_F(FileKindsOnRig, FindsTheNewestJobWhoseNameContainsTheFileName) {
  TCupsPrinter P;
  P.SetPrinter(Rig().Raw());
  const std::string Name = UniqueName("twice") + ".txt";
  WriteFile(Dir / Name, "raw bytes\n");
  // The name ends one title and starts the other, so only a match anywhere in the title finds
  // both.
  P.Title = "first " + Name;
  const int32_t First = P.PrintFile(Dir / Name);
  P.Title = Name + " second";
  const int32_t Second = P.PrintFile(Dir / Name);
  ASSERT_GT(First, 0);
  ASSERT_GT(Second, First);
  WaitForJobEnd(Second);
  // Finished jobs count too; the folder is not part of the name.
  EXPECT_EQ(FindSpoolerJobId("/elsewhere/" + Name, P), static_cast<uint32_t>(Second));
  EXPECT_EQ(FindSpoolerJobId(Dir / (UniqueName("never") + ".txt"), P), 0u);
  // A path ending in a slash has an empty file name, which every title would contain; it must find
  // nothing.
  EXPECT_EQ(FindSpoolerJobId(Dir.Path() + "/", P), 0u);
}

}  // namespace
}  // namespace zelvio::test
