// PDF files with print options: the range and page order rules, the
// options of the trailer, the placement of pages, and jobs printed on the
// office printer of the private CUPS rig, checked in the PDFs it kept with
// pdfinfo, pdftotext and pdftoppm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "KindsTestSupport.h"
#include "RendererTestSupport.h"
#include "WPDFTestSupport.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileWPDF.h"
#include "support/MainLoopThread.h"
#include "support/ManualUi.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

using nlohmann::json;

// Checks how a WPDF job becomes printed pages, first through pure functions and then through real
// print jobs. The early tests compare page lists, parsed options and pixel placements with tables
// worked out by hand, so they need no printer. The later ones share a fixture: a test PDF is
// wrapped with JSON options into a job file, sent through PrintFileByKind, and the kept PDF is
// fetched by job id and file name. Helpers then read page numbers, page size and the box of a
// one-inch red square out of that PDF. Those measurements are compared with geometry computed from
// the printer's own printable area.
TEST(WPDFPageRangeTest, ValidRangesAndTheirPageOrder) {
  const struct {
    const char* Range;
    int PageCount;
    bool Valid;
    std::vector<int> Pages;  // BuildPageList without duplex or reverse
  } Cases[] = {
      {"2-3,1", 3, true, {2, 3, 1}},
      {"1-3", 3, true, {1, 2, 3}},
      {"3", 3, true, {3}},
      {"1-2,2-3", 3, true, {1, 2, 2, 3}},  // overlapping parts print twice
      {" 2", 3, true, {2}},
      {"1 - 3", 3, true, {1, 2, 3}},  // spaces around numbers and "-"
      {"2 ,3", 3, true, {2, 3}},
      {"\t1-2 ", 3, true, {1, 2}},
      {"0", 3, false, {}},
      {"5-3", 5, false, {}},
      {"1-2-3", 3, false, {}},
      {"4", 3, false, {}},
      {"1-4", 3, false, {}},
      {"1,,2", 3, false, {}},  // an empty part is no number
      {"1,", 3, false, {}},
      {"-2", 3, false, {}},
      {"2-", 3, false, {}},
      {"1 2", 3, false, {}},
      {"+1", 3, false, {}},
      {"1.0", 3, false, {}},
      {"one", 3, false, {}},
      {"99999999999999999999", 3, false, {}},
  };
  // The list is built only for ranges that passed validation; for a refused range nothing is asked
  // of BuildPageList.
  for (const auto& Case : Cases) {
    EXPECT_EQ(ValidatePageRange(Case.Range, Case.PageCount), Case.Valid) << Case.Range;
    if (Case.Valid) {
      EXPECT_EQ(BuildPageList(Case.Range, false, false, 0), Case.Pages) << Case.Range;
    }
  }
}

// Duplex sorts by position in the list, not by page number: "2-3,1" gives 2, 3, 1, so the second
// position, page 3, is the first pass and pages 2 and 1 are the second. The first pass holds the
// even positions backwards, the second the odd ones forwards. Reverse is applied before that
// split: "1-4" becomes 4, 3, 2, 1, whose even positions 3 and 1, taken backwards, give 1, 3, and
// whose odd ones give 4, 2.
TEST(WPDFPageRangeTest, ReverseAndManualDuplexPasses) {
  const struct {
    const char* Range;
    bool Duplex, Reverse;
    std::vector<int> Pass0, Pass1;  // Pass1 only with duplex
  } Cases[] = {
      {"1-3", false, true, {3, 2, 1}, {}},
      {"1-4", true, false, {4, 2}, {1, 3}},
      {"1-5", true, false, {4, 2}, {1, 3, 5}},
      {"1-1", true, false, {}, {1}},  // one page: the first pass is empty
      {"1-4", true, true, {1, 3}, {4, 2}},
      {"2-3,1", true, false, {3}, {2, 1}},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(BuildPageList(Case.Range, Case.Duplex, Case.Reverse, 0), Case.Pass0) << Case.Range;
    // Pass 1 has a meaning only with duplex, so rows without it leave Pass1 empty and unchecked.
    if (Case.Duplex) {
      EXPECT_EQ(BuildPageList(Case.Range, true, Case.Reverse, 1), Case.Pass1) << Case.Range;
    }
  }
}

// Turns a failure of ReadWPDFOptions into its message so that it can be compared in a table. An
// empty result means that nothing was thrown; an exception that is not a std::runtime_error passes
// through and fails the test.
std::string OptionsError(const std::string& Bytes, const TOnDecryptionRequestEvent& Decrypt = {}) {
  try {
    ReadWPDFOptions(Bytes, Decrypt);
  } catch (const std::runtime_error& E) {
    return E.what();
  }
  return {};
}

TEST(WPDFOptionsTest, TrailerMembersAndTheirFailures) {
  // Every value here differs from its default, so a member that was not read would show. The
  // callback puts "clear:" before what it receives, which proves that the password went through it
  // and was not copied from the trailer.
  const TWPDFJob Job = ReadWPDFOptions(WpdfBytes("%PDF-body", {{"manual_duplex", true},
                                                               {"grayscale", true},
                                                               {"annotations", true},
                                                               {"reverse", true},
                                                               {"auto_rotate", true},
                                                               {"auto_center", true},
                                                               {"rotation", 3},
                                                               {"duplex_message", "Turn"},
                                                               {"range", "1-2"},
                                                               {"sizing", 1},
                                                               {"password", "secret"}}),
                                       [](const std::string& E) { return "clear:" + E; });
  const TWPDFOptions& O = Job.Options;
  EXPECT_TRUE(O.ManualDuplex && O.Grayscale && O.Annotations && O.Reverse && O.AutoRotate &&
              O.AutoCenter);
  EXPECT_EQ(O.Rotation, 3);
  EXPECT_EQ(O.Sizing, 1);
  EXPECT_EQ(O.DuplexMessage, "Turn");
  EXPECT_EQ(O.Range, "1-2");
  EXPECT_EQ(Job.ClearPassword, "clear:secret");
  // The length counts the PDF's bytes alone, without the options behind them: "%PDF-body" has 9
  // characters.
  EXPECT_EQ(Job.DocumentLength, 9u);

  // Defaults for absent members and members of another type.
  const TWPDFJob D = ReadWPDFOptions(
      WpdfBytes("%PDF", {{"reverse", 1}, {"rotation", "2"}, {"range", 5}, {"password", "p"}}), {});
  // The number 1 is not taken for true, nor the string "2" for a number: a member of the wrong
  // type is passed over without an error and its default stays.
  EXPECT_FALSE(D.Options.Reverse);
  EXPECT_EQ(D.Options.Rotation, 0);
  EXPECT_EQ(D.Options.Range, "");
  EXPECT_EQ(D.ClearPassword, "");  // no decryption event
  // A whole number is one however it is written; a fraction is of another type.
  const TWPDFJob W = ReadWPDFOptions(WpdfBytes("%PDF", {{"rotation", 2.0}, {"sizing", 1.5}}), {});
  EXPECT_EQ(W.Options.Rotation, 2);
  // The fraction 1.5 is neither rounded nor refused; sizing keeps its default 0. A whole number
  // out of range, such as 2 in the table below, is an error instead.
  EXPECT_EQ(W.Options.Sizing, 0);

  // 4294967297.0 is 2^32 + 1. Cut down to 32 bits it would become 1, a valid rotation, so the
  // range has to be checked before the value is narrowed. The four raw bytes are given with an
  // explicit length because a std::string made from the bare literal would end at the first zero
  // byte.
  const struct {
    std::string Bytes;
    std::string Error;
  } Cases[] = {
      {WpdfBytes("%PDF", {{"rotation", 4}}), "Invalid WPDF file: WPDF Invalid page rotation"},
      {WpdfBytes("%PDF", {{"rotation", -1}}), "Invalid WPDF file: WPDF Invalid page rotation"},
      {WpdfBytes("%PDF", {{"rotation", 4.0}}), "Invalid WPDF file: WPDF Invalid page rotation"},
      {WpdfBytes("%PDF", {{"rotation", 4294967297.0}}),
       "Invalid WPDF file: WPDF Invalid page rotation"},
      {WpdfBytes("%PDF", {{"sizing", 2}}), "Invalid WPDF file: WPDF Invalid sizing"},
      {std::string("%PDF{}") + std::string("\x01\0\0\0", 4), "Invalid WPDF file: Invalid metadata"},
      {"abc", "Invalid WPDF file: Invalid metadata"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(OptionsError(Case.Bytes), Case.Error) << Case.Bytes;
  // An exception thrown by the callback comes out with the same prefix as the reader's own errors.
  // The lambda spells out its return type because a body that only throws would otherwise be
  // deduced to return void.
  EXPECT_EQ(OptionsError(WpdfBytes("%PDF", {{"password", "x"}}),
                         [](const std::string&) -> std::string {
                           throw std::runtime_error("Decryption failed");
                         }),
            "Invalid WPDF file: Decryption failed");
}

TEST(WPDFPlacementTest, PagesArePlacedTurnedAndScaledInDevicePixels) {
  // Page sizes are in points, 72 to the inch, while the expected placements are in device pixels:
  // at 600 dpi, 612 x 792 points become 5100 x 6600 pixels.
  const TPdfPageSize Letter{612, 792}, Wide{792, 612};
  // Starts from default options and applies one change, so each named set below shows just what
  // sets it apart.
  auto With = [](auto Change) {
    TWPDFOptions O;
    Change(O);
    return O;
  };
  const TWPDFOptions Actual;
  const TWPDFOptions Centre = With([](TWPDFOptions& O) { O.AutoCenter = true; });
  const TWPDFOptions Fit = With([](TWPDFOptions& O) { O.Sizing = 1; });
  const TWPDFOptions AutoRotate = With([](TWPDFOptions& O) { O.AutoRotate = true; });
  // Auto-rotation gives way to a rotation already set: the landscape page keeps its 6600 x 5100
  // box and is only turned by the given 2.
  const TWPDFOptions AutoRotateUpsideDown = With([](TWPDFOptions& O) {
    O.AutoRotate = true;
    O.Rotation = 2;
  });
  const TWPDFOptions Quarter = With([](TWPDFOptions& O) { O.Rotation = 1; });
  const TCustomPaperSize Custom(4, 6, puInch);
  // Width and height are those of the box after turning. Centring may give negative offsets: (4800
  // - 5100) / 2 = -150. Fitting takes the smaller ratio, 4800 / 5100, so the height is 6600 x
  // 0.9412 = 6212 and the top (6400 - 6212) / 2 = 94. Custom paper starts at x = (4800 - 2400) / 2
  // = 1200 and y = 0, and centring works inside it: 1200 + (2400 - 5100) / 2 = -150. Fitted there,
  // the letter page is 2400 x 3106 with its top at (3600 - 3106) / 2 = 247.
  const struct {
    const char* Name;
    TPdfPageSize Page;
    const TWPDFOptions& Options;
    const TCustomPaperSize* Paper;
    TPdfPlacement Expected;  // x, y, w, h, rotation
  } Cases[] = {
      // A 600 dpi printer whose printable area is 4800 x 6400 pixels.
      {"letter at actual size", Letter, Actual, nullptr, {0, 0, 5100, 6600, 0}},
      {"centred", Letter, Centre, nullptr, {-150, -100, 5100, 6600, 0}},
      {"fitted", Letter, Fit, nullptr, {0, 94, 4800, 6212, 0}},
      {"landscape auto-rotated", Wide, AutoRotate, nullptr, {0, 0, 5100, 6600, 3}},
      {"portrait not auto-rotated", Letter, AutoRotate, nullptr, {0, 0, 5100, 6600, 0}},
      {"landscape upside down, not turned",
       Wide,
       AutoRotateUpsideDown,
       nullptr,
       {0, 0, 6600, 5100, 2}},
      {"quarter turn swaps", Letter, Quarter, nullptr, {0, 0, 6600, 5100, 1}},
      // A 4 x 6 inch custom paper (2400 x 3600) centred across the page.
      {"custom actual size", Letter, Actual, &Custom, {1200, 0, 5100, 6600, 0}},
      {"custom centred", Letter, Centre, &Custom, {-150, -1500, 5100, 6600, 0}},
      {"custom fitted", Letter, Fit, &Custom, {1200, 247, 2400, 3106, 0}},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(PlacePdfPage(Case.Page, Case.Options, 600, 4800, 6400, Case.Paper), Case.Expected)
        << Case.Name;
  // A page without area draws nothing and divides by nothing.
  const TPdfPlacement Empty = PlacePdfPage({0, 0}, Fit, 600, 4800, 6400, nullptr);
  EXPECT_EQ(Empty.Width, 0);
}

TEST(PlaceOfficePageTest, PagesAreTurnedAndShrunkToTheSheetButNeverEnlarged) {
  // Letter at 600 dpi (5100 x 6600) with a printable area 100 pixels in
  // from every edge; the canvas's origin is the printable area's corner.
  const TPaperRect Portrait{{0, 0, 5100, 6600}, {100, 100, 5000, 6500}};
  // The same sheet turned on its side, with a printable area of 6400 x 4900 pixels, to show that
  // the turn depends on the paper's shape as well as on the page's.
  const TPaperRect Landscape{{0, 0, 6600, 5100}, {100, 100, 6500, 5000}};
  const TCustomPaperSize Custom(4, 6, puInch);
  // A page that fits the sheet goes to the sheet's corner, (-100, -100), at full size; one that
  // does not is shrunk into the printable area and centred there. A4 is 7016 pixels high, so the
  // scale is 6400 / 7015.75 = 0.9122, the width 4525 and the left edge (4900 - 4525) / 2, rounded
  // to 188. A page is turned only when it does not fit as it lies: 432 x 288 points stays
  // unturned. The 612.4 point page comes to 5103 pixels, 3 over the sheet, and is still not
  // shrunk.
  const struct {
    const char* Name;
    TPdfPageSize Page;
    const TPaperRect& Paper;
    const TCustomPaperSize* Custom;
    TPdfPlacement Expected;  // x, y, w, h, rotation
  } Cases[] = {
      {"letter on letter: at the sheet's corner",
       {612, 792},
       Portrait,
       nullptr,
       {-100, -100, 5100, 6600, 0}},
      {"landscape slide turned", {792, 612}, Portrait, nullptr, {-100, -100, 5100, 6600, 3}},
      {"A4 too tall: shrunk into the printable area",
       {595.28, 841.89},
       Portrait,
       nullptr,
       {188, 0, 4525, 6400, 0}},
      {"small page not enlarged", {288, 432}, Portrait, nullptr, {-100, -100, 2400, 3600, 0}},
      {"small landscape page fits unturned",
       {432, 288},
       Portrait,
       nullptr,
       {-100, -100, 3600, 2400, 0}},
      {"large landscape page turned and shrunk",
       {1584, 1224},
       Portrait,
       nullptr,
       {0, 30, 4900, 6341, 3}},
      {"landscape page on landscape paper",
       {792, 612},
       Landscape,
       nullptr,
       {-100, -100, 6600, 5100, 0}},
      {"portrait page on landscape paper turned",
       {612, 792},
       Landscape,
       nullptr,
       {-100, -100, 6600, 5100, 3}},
      {"A4 on landscape letter: turned and shrunk",
       {595.28, 841.89},
       Landscape,
       nullptr,
       {0, 188, 6400, 4525, 3}},
      {"within half a point of the sheet",
       {612.4, 792.4},
       Portrait,
       nullptr,
       {-100, -100, 5103, 6603, 0}},
      // A 4 x 6 inch custom paper (2400 x 3600), centred across the page.
      {"custom paper fits", {288, 432}, Portrait, &Custom, {1250, 0, 2400, 3600, 0}},
      {"letter on custom paper: shrunk", {612, 792}, Portrait, &Custom, {1250, 247, 2400, 3106, 0}},
      {"no page", {0, 0}, Portrait, nullptr, {0, 0, 0, 0, 0}},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(PlaceOfficePage(Case.Page, 600, Case.Paper, Case.Custom), Case.Expected) << Case.Name;
}

// ---- On the rig's office printer (600 dpi)

// "<width> x <height>" of page 1 as pdfinfo gives it, rounded to points.
std::string PageSize(const std::string& Pdf) {
  const std::string Info = Shell("pdfinfo " + Quoted(Pdf));
  const auto At = Info.find("Page size:");
  double W = 0, H = 0;
  // Blanks in a scanf format match runs of blanks, so the padding after the label does not matter.
  // If the label is missing, both numbers stay 0 and the result is "0 x 0", which fails the
  // comparison.
  if (At != std::string::npos) std::sscanf(Info.c_str() + At, "Page size: %lf x %lf", &W, &H);
  return std::to_string(std::lround(W)) + " x " + std::to_string(std::lround(H));
}

// The box of red ink on page 1, in points from the sheet's top-left corner
// (pdftoppm at 72 dpi), and whether any ink there has colour.
struct TInk {
  // These defaults mean that no square was found. Callers tell that by Width being 0.
  int Left = -1, Top = -1, Width = 0, Height = 0;
  // Set by any pixel of the page with unequal channels, the text and short runs included, and not
  // just by the square.
  bool Coloured = false;
  bool Grey = false;  // ink of the square in shades of grey
};
// Looks along each pixel row for long runs of red or dark grey and returns the box around them. At
// 72 dpi a pixel is a point, so no conversion is needed. Grey counts too, so that the same square
// can still be measured after a grayscale job. When the image cannot be read, the result is the
// default TInk.
TInk RedSquare(const std::string& Pdf) {
  const std::string Ppm = Shell("pdftoppm -r 72 -f 1 -l 1 " + Quoted(Pdf));
  TInk Ink;
  int W = 0, H = 0, Max = 0, Used = 0;
  // %n stores how many characters the header took but is not counted among the conversions, hence
  // 3 and not 4.
  if (std::sscanf(Ppm.c_str(), "P6 %d %d %d%n", &W, &H, &Max, &Used) != 3) return Ink;
  // A single whitespace byte separates the PPM header from the pixels; the + 1 steps over it.
  const auto* Px = reinterpret_cast<const unsigned char*>(Ppm.data() + Used + 1);
  // Three bytes a pixel: a shorter image would make the loops below read past the end of the
  // string.
  if (Ppm.size() < static_cast<size_t>(Used + 1 + W * H * 3)) return Ink;
  // The square is solid: only runs of 12 pixels or more count, which leaves
  // out the edges of the text's glyphs.
  int MinX = W, MinY = H, MaxX = -1, MaxY = -1;
  for (int Y = 0; Y < H; ++Y) {
    int Run = 0;
    bool RunGrey = false;
    // X goes one step beyond the last pixel. That step has no ink, so it closes a run that reaches
    // the right edge.
    for (int X = 0; X <= W; ++X) {
      bool Red = false, DarkGrey = false;
      if (X < W) {
        const unsigned char* P = Px + (static_cast<size_t>(Y) * W + X) * 3;
        Red = P[0] > 200 && P[1] < 80 && P[2] < 80;
        // Near-equal channels with a level from 41 to 159: this leaves out black text as well as
        // white paper.
        DarkGrey =
            std::abs(P[0] - P[1]) < 8 && std::abs(P[1] - P[2]) < 8 && P[0] > 40 && P[0] < 160;
        if (P[0] != P[1] || P[1] != P[2]) Ink.Coloured = true;
      }
      if (Red || DarkGrey) {
        RunGrey = RunGrey || DarkGrey;
        ++Run;
        continue;
      }
      // X is the first pixel after the run. For a square over pixels 72 to 143 the run ends at X =
      // 144 with Run = 72, which gives MinX = 72 and MaxX = 143.
      if (Run >= 12) {
        // A run's greyness counts only once the run is long enough; otherwise the smoothed edges
        // of glyphs could mark the square as grey.
        Ink.Grey = Ink.Grey || RunGrey;
        MinX = std::min(MinX, X - Run);
        MaxX = std::max(MaxX, X - 1);
        MinY = std::min(MinY, Y);
        MaxY = std::max(MaxY, Y);
      }
      Run = 0;
      RunGrey = false;
    }
  }
  if (MaxX >= 0) {
    Ink.Left = MinX;
    Ink.Top = MinY;
    // MaxX and MaxY are the last inked pixels, so both ends count: 143 + 1 - 72 = 72.
    Ink.Width = MaxX + 1 - MinX;
    Ink.Height = MaxY + 1 - MinY;
  }
  return Ink;
}

// GoogleTest builds a new fixture for each test, so the printer object and the directory are not
// shared between tests. Within a test the rows of a table use the same P, and what one job sets on
// it is there for the next.
class FileWPDFOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    P.SetPrinter(TCupsRig::Get().Office());
    P.PaperSize().SetPaperName("A4");
    P.SetOrientation(orPortrait);
  }
  // A job file of Pdf with Options, named after Stem.
  std::string JobFile(const std::string& Stem, const std::string& Pdf, const json& Options) {
    // The unique part keeps jobs apart when the same stem is used again, since kept documents are
    // looked up by file name as well as by id.
    const std::string Path = Dir / (UniqueName(Stem) + ".wpdf");
    WriteFile(Path, WpdfBytes(FileBytes(Pdf), Options));
    return Path;
  }
  // The file name without its directory, which is also the title that the printed job gets.
  std::string Name(const std::string& Path) {
    return std::filesystem::path(Path).filename().string();
  }
  // Gives the message of a failed print, or an empty string when the job printed, so an expected
  // error also fails the test if the file prints after all.
  std::string PrintError(const std::string& Path, const TOnDecryptionRequestEvent& Decrypt = {}) {
    try {
      PrintFileByKind(Path, P, Decrypt, nullptr);
    } catch (const std::runtime_error& E) {
      return E.what();
    }
    return {};
  }
  TCupsPrinter P;
  TTempDir Dir;
};

TEST_F(FileWPDFOnRig, RangesAndReverseSpoolThePagesInTheirOrderAsText) {
  const std::string Pdf = Dir / "three.pdf";
  MakeTestPdf(Pdf, {{595.28, 841.89}, {595.28, 841.89}, {595.28, 841.89}});
  // Reverse turns the whole list round, not each part: "3 , 1 - 2" gives 3, 1, 2 and is printed as
  // 2, 1, 3.
  const struct {
    json Options;
    std::vector<int> Pages;
  } Cases[] = {
      {json::object(), {1, 2, 3}},
      {{{"range", "2-3,1"}}, {2, 3, 1}},
      {{{"reverse", true}}, {3, 2, 1}},
      {{{"range", "3 , 1 - 2"}, {"reverse", true}}, {2, 1, 3}},
  };
  for (const auto& Case : Cases) {
    const std::string Job = JobFile("pages", Pdf, Case.Options);
    uint32_t Id = 0;
    ASSERT_NO_THROW(Id = PrintFileByKind(Job, P, nullptr, nullptr)) << Case.Options;
    ASSERT_GT(Id, 0u);
    EXPECT_EQ(P.Title, Name(Job));
    const auto Kept = KeptDocuments({Id}, Name(Job));
    ASSERT_EQ(Kept.size(), 1u) << Case.Options;
    EXPECT_EQ(PageTexts(Kept[0]), Case.Pages) << Case.Options;
    EXPECT_EQ(PageSize(Kept[0]), "595 x 842") << Case.Options;
  }
}

TEST_F(FileWPDFOnRig, ManualDuplexPrintsTwoDocumentsWithTheMessageBetween) {
  TMainLoopThread Main;
  TManualUi Ui(mbOK);
  // Services holds the addresses of Main and Ui, and Hooks that of Services. Declared in this
  // order, they are destroyed in the opposite one, so no pointer outlives its target.
  const TJobServices Services{&Main.Main(), &Ui};
  TFileKindHooks Hooks;
  Hooks.Services = &Services;
  const std::string Four = Dir / "four.pdf", One = Dir / "one.pdf";
  MakeTestPdf(Four, std::vector<std::pair<double, double>>(4, {595.28, 841.89}));
  MakeTestPdf(One, {{595.28, 841.89}});
  // A single page has nothing for the first pass, so one document is kept, yet the message is
  // still shown once, as the count of boxes below requires for both rows.
  const struct {
    std::string Pdf;
    std::string Message;
    std::vector<std::vector<int>> Documents;  // the pages of each kept document
  } Cases[] = {
      {Four, "Turn the pile over", {{4, 2}, {1, 3}}},
      {One, "", {{1}}},  // the empty first pass is aborted
  };
  for (const auto& Case : Cases) {
    const std::string Job =
        JobFile("duplex", Case.Pdf, {{"manual_duplex", true}, {"duplex_message", Case.Message}});
    // Ui collects the boxes of both rows, so each row compares with the count taken just before it
    // prints.
    const size_t Boxes = Ui.Snapshot().size();
    uint32_t Id = 0;
    ASSERT_NO_THROW(Id = PrintFileByKind(Job, P, Hooks, nullptr));
    ASSERT_GT(Id, 0u);
    const auto Shown = Ui.Snapshot();
    ASSERT_EQ(Shown.size(), Boxes + 1);
    EXPECT_EQ(Shown.back().Title, "Duplex");
    EXPECT_EQ(Shown.back().Text,
              Case.Message.empty()
                  ? "First half of the print job has been printed.\r\nPlease flip over the printed "
                    "papers for the second side printing and then click [OK]."
                  : Case.Message);
    // The result is the second document's job, which holds the last pass.
    const auto Kept = KeptDocuments(std::vector<uint32_t>(Case.Documents.size(), Id), Name(Job));
    // Checked with ASSERT because the loop below uses the same index for the expected documents.
    ASSERT_EQ(Kept.size(), Case.Documents.size());
    for (size_t I = 0; I < Kept.size(); ++I) EXPECT_EQ(PageTexts(Kept[I]), Case.Documents[I]);
    EXPECT_EQ(JobState(static_cast<int>(Id)), IPP_JSTATE_COMPLETED);
  }
}

TEST_F(FileWPDFOnRig, PagesArePlacedTurnedAndFittedOnTheSheet) {
  // The rig's printer: 600 dpi, A4 with its printable area.
  ASSERT_EQ(P.XDPI(), 600);
  const TRect Work = P.PaperSize().PaperRect().WorkRect;
  // WorkRect is in device pixels; 72 / 600 turns it into the points that RedSquare measures in. A
  // page placed at the canvas's origin starts here on the sheet, not at the sheet's corner.
  const int Left = static_cast<int>(std::lround(Work.Left * 72.0 / 600));
  const int Top = static_cast<int>(std::lround(Work.Top * 72.0 / 600));
  const double AreaW = P.PageWidth() * 72.0 / 600, AreaH = P.PageHeight() * 72.0 / 600;
  const std::string Letter = Dir / "letter.pdf", Wide = Dir / "wide.pdf";
  MakeTestPdf(Letter, {{612, 792}});
  MakeTestPdf(Wide, {{792, 612}});
  // The smaller ratio makes the whole page fit; the other direction has room left, which the
  // "fitted" row halves to centre the page.
  const double FitScale = std::min(AreaW / 612, AreaH / 792);
  // The test page's square covers 72 to 144 points from the left and from the top. Turned upside
  // down, its far edges become the near ones: 612 - 144 = 468 and 792 - 144 = 648. Only the first
  // four fields of Expected are given and compared; the colour flags keep their defaults.
  const struct {
    const char* Name;
    std::string Pdf;
    json Options;
    TInk Expected;  // left, top, width, height in points (±2)
  } Cases[] = {
      {"actual size", Letter, json::object(), {Left + 72, Top + 72, 72, 72}},
      // Turned a quarter anticlockwise: the top-left corner goes bottom-left.
      {"auto-rotated", Wide, {{"auto_rotate", true}}, {Left + 72, Top + 792 - 144, 72, 72}},
      {"upside down", Letter, {{"rotation", 2}}, {Left + 612 - 144, Top + 792 - 144, 72, 72}},
      {"fitted",
       Letter,
       {{"sizing", 1}},
       {Left + static_cast<int>(std::lround((AreaW - 612 * FitScale) / 2 + 72 * FitScale)),
        Top + static_cast<int>(std::lround((AreaH - 792 * FitScale) / 2 + 72 * FitScale)),
        static_cast<int>(std::lround(72 * FitScale)),
        static_cast<int>(std::lround(72 * FitScale))}},
  };
  for (const auto& Case : Cases) {
    const std::string Job = JobFile("place", Case.Pdf, Case.Options);
    const uint32_t Id = PrintFileByKind(Job, P, nullptr, nullptr);
    ASSERT_GT(Id, 0u) << Case.Name;
    const auto Kept = KeptDocuments({Id}, Name(Job));
    ASSERT_EQ(Kept.size(), 1u) << Case.Name;
    const TInk Ink = RedSquare(Kept[0]);
    EXPECT_NEAR(Ink.Left, Case.Expected.Left, 2) << Case.Name;
    EXPECT_NEAR(Ink.Top, Case.Expected.Top, 2) << Case.Name;
    EXPECT_NEAR(Ink.Width, Case.Expected.Width, 2) << Case.Name;
    EXPECT_NEAR(Ink.Height, Case.Expected.Height, 2) << Case.Name;
  }
}

TEST_F(FileWPDFOnRig, CustomPaperCentresTheSheetAcrossThePage) {
  const std::string Pdf = Dir / "small.pdf";
  MakeTestPdf(Pdf, {{288, 432}});  // 4 x 6 inches
  const std::string Job = JobFile("custom", Pdf, {{"sizing", 1}});
  const TCustomPaperSize Custom(4, 6, puInch);
  const uint32_t Id = PrintFileByKind(Job, P, nullptr, &Custom);
  ASSERT_GT(Id, 0u);
  const auto Kept = KeptDocuments({Id}, Name(Job));
  ASSERT_EQ(Kept.size(), 1u);
  const TRect Work = P.PaperSize().PaperRect().WorkRect;
  // 2400 is the 4 inch width at 600 dpi. Half of what the printable width has left over lies to
  // the left of the custom sheet.
  const double Left = (Work.Left + (P.PageWidth() - 2400) / 2.0) * 72.0 / 600;
  const TInk Ink = RedSquare(Kept[0]);
  EXPECT_NEAR(Ink.Left, Left + 72, 2);
  // The page is as large as the custom paper, so fitting leaves its scale at 1. Fitted to the A4
  // area instead, the square would come out larger than 72 points.
  EXPECT_NEAR(Ink.Width, 72, 2);
}

TEST_F(FileWPDFOnRig, GreyPagesStayVectorsAndTextStaysText) {
  const std::string Pdf = Dir / "text.pdf";
  MakeTestPdf(Pdf, std::vector<std::pair<double, double>>(5, {595.28, 841.89}), 50);
  // The run without grayscale is the control: it shows that the colour check does see colour when
  // there is some.
  for (const bool Grey : {false, true}) {
    const std::string Job = JobFile("grey", Pdf, {{"grayscale", Grey}});
    const uint32_t Id = PrintFileByKind(Job, P, nullptr, nullptr);
    ASSERT_GT(Id, 0u);
    const auto Kept = KeptDocuments({Id}, Name(Job));
    ASSERT_EQ(Kept.size(), 1u);
    EXPECT_EQ(PageTexts(Kept[0]), (std::vector<int>{1, 2, 3, 4, 5})) << Grey;
    const std::string Text = Shell("pdftotext -f 1 -l 1 " + Quoted(Kept[0]) + " -");
    EXPECT_NE(Text.find("Zelvio prints text as text."), std::string::npos) << Grey;
    // A text PDF does not grow more than twice on its way to CUPS.
    EXPECT_LE(std::filesystem::file_size(Kept[0]), 2 * std::filesystem::file_size(Pdf)) << Grey;
    const TInk Ink = RedSquare(Kept[0]);
    // The two flags are checked with the width between them: the square must have lost its colour
    // and still be there at its full size, as dark grey.
    EXPECT_EQ(Ink.Coloured, !Grey);
    EXPECT_NEAR(Ink.Width, 72, 2) << Grey;
    EXPECT_EQ(Ink.Grey, Grey);
  }
}

// A one-page A4 PDF written by hand whose only red is a printable
// annotation one inch square, one inch from the top-left corner: a filled
// square, or a form's text field filled in (a widget, drawn by its
// appearance stream).
std::string PdfWithAnnotation(bool FormField) {
  // The text is drawn in the default black, so it adds no red, and "Page 1" gives PageTexts a
  // number to read whether or not the annotation prints.
  const std::string Content = "BT /F1 14 Tf 72 600 Td (Page 1) Tj ET";
  // Drawn in the form's own coordinates, where the square starts at 0, 0 and fills the BBox; the
  // widget's Rect puts it on the page.
  const std::string Look = "1 0 0 rg 0 0 72 72 re f";
  // The position in this list is the object's number, and the "n 0 R" references rely on it: 3 is
  // the page, 6 the annotation, 7 the appearance that only the widget uses. Inserting an object
  // means renumbering them. PDF heights count from the bottom, so a Rect top of 770 on an 842
  // point page is 72 points from the upper edge. /F 4 is the Print flag.
  std::vector<std::string> Objects = {
      FormField ? "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] >> >>"
                : "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> /Annots [6 0 R] >>",
      "<< /Length " + std::to_string(Content.size()) + " >>\nstream\n" + Content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      FormField ? "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Filled in) "
                  "/Rect [72 698 144 770] /F 4 /P 3 0 R /AP << /N 7 0 R >> >>"
                : "<< /Type /Annot /Subtype /Square /Rect [72 698 144 770] /F 4 /C [1 0 0] "
                  "/IC [1 0 0] /BS << /W 1 >> >>",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 72 72] /Length " + std::to_string(Look.size()) +
          " >>\nstream\n" + Look + "\nendstream",
  };
  return PdfOfObjects(Objects);
}

TEST_F(FileWPDFOnRig, AnnotationsAndFormFieldsPrintOnlyWhenAsked) {
  const TRect Work = P.PaperSize().PaperRect().WorkRect;
  for (const bool FormField : {false, true})
    for (const bool Annotations : {false, true}) {
      SCOPED_TRACE(std::string(FormField ? "form field" : "square") +
                   (Annotations ? " with annotations" : " without annotations"));
      // The same file is overwritten for each combination; JobFile copies its bytes into a job of
      // its own, so earlier jobs are not affected.
      WriteFile(Dir / "annotated.pdf", PdfWithAnnotation(FormField));
      const std::string Job =
          JobFile("annot", Dir / "annotated.pdf", {{"annotations", Annotations}});
      const uint32_t Id = PrintFileByKind(Job, P, nullptr, nullptr);
      ASSERT_GT(Id, 0u);
      const auto Kept = KeptDocuments({Id}, Name(Job));
      ASSERT_EQ(Kept.size(), 1u);
      EXPECT_EQ(PageTexts(Kept[0]), std::vector<int>{1});
      const TInk Ink = RedSquare(Kept[0]);
      if (Annotations) {
        EXPECT_NEAR(Ink.Left, Work.Left * 72.0 / 600 + 72, 2);
        EXPECT_NEAR(Ink.Width, 72, 3);
      } else {
        // The page's own text must have printed, as checked above, so a width of 0 here means that
        // just the annotation was left out.
        EXPECT_EQ(Ink.Width, 0) << "printed without being asked for";
      }
    }
}

TEST_F(FileWPDFOnRig, PasswordsDamagedFilesAndBadOptionsFailBeforeAnyJob) {
  const std::string Pdf = Dir / "plain.pdf", Locked = Dir / "locked.pdf";
  MakeTestPdf(Pdf, {{595.28, 841.89}, {595.28, 841.89}, {595.28, 841.89}});
  // Tries to make an encrypted copy and remembers whether that worked; the result is used only
  // near the end of the test.
  const bool HaveQpdf = std::system(("qpdf --encrypt user owner 256 -- " + Quoted(Pdf) + " " +
                                     Quoted(Locked) + " 2>/dev/null")
                                        .c_str()) == 0;
  // Knows one stored value and answers "wrong" for any other, so a bad password reaches the PDF
  // reader as a password that does not open the file, not as a failed decryption.
  const auto Decrypt = [](const std::string& E) { return E == "sealed-user" ? "user" : "wrong"; };
  std::string Damaged = FileBytes(Pdf);
  // Keeps the first third: the file still begins like a PDF but has lost its end.
  Damaged.resize(Damaged.size() / 3);
  WriteFile(Dir / "damaged.pdf", Damaged);
  WriteFile(Dir / "notpdf.pdf", "Hello, this is not a PDF at all.\n");
  WriteFile(Dir / "empty.pdf", "");
  // Bad members of the trailer carry the "Invalid WPDF file" prefix, while errors of the PDF and
  // of the range do not. A range can be judged only against the page count: "4" is refused here
  // because the PDF has three pages.
  const struct {
    std::string Pdf;
    json Options;
    std::string Error;
  } Cases[] = {
      {Dir / "damaged.pdf", json::object(), "File is not a PDF document or is corrupted"},
      {Dir / "notpdf.pdf", json::object(), "File is not a PDF document or is corrupted"},
      {Dir / "empty.pdf", json::object(), "File is not a PDF document or is corrupted"},
      {Pdf, {{"range", "0"}}, "WPDF Invalid Page Range"},
      {Pdf, {{"range", "5-3"}}, "WPDF Invalid Page Range"},
      {Pdf, {{"range", "1-2-3"}}, "WPDF Invalid Page Range"},
      {Pdf, {{"range", "4"}}, "WPDF Invalid Page Range"},
      {Pdf, {{"rotation", 4}}, "Invalid WPDF file: WPDF Invalid page rotation"},
      {Pdf, {{"sizing", 7}}, "Invalid WPDF file: WPDF Invalid sizing"},
  };
  for (const auto& Case : Cases) {
    const std::string Job = JobFile("bad", Case.Pdf, Case.Options);
    EXPECT_EQ(PrintError(Job), Case.Error) << Case.Options;
    EXPECT_FALSE(P.Printing());
    // An id of 0 means that the spooler has no job for this file, so the failure came before a
    // document was begun.
    EXPECT_EQ(FindSpoolerJobId(Job, P), 0u) << Case.Options;
  }
  const std::string Trailerless = Dir / (UniqueName("short") + ".wpdf");
  WriteFile(Trailerless, FileBytes(Pdf) + std::string("\x01\0\0\0", 4));
  EXPECT_EQ(PrintError(Trailerless), "Invalid WPDF file: Invalid metadata");

  // GTEST_SKIP leaves the test at this point. It stands after the other failures so that those are
  // checked even where qpdf is not installed.
  if (!HaveQpdf) GTEST_SKIP() << "qpdf is not installed: no encrypted PDF to test with";
  const std::string Wrong = JobFile("locked", Locked, {{"password", "sealed-other"}});
  EXPECT_EQ(PrintError(Wrong, Decrypt), "Password required or invalid password");
  const std::string None = JobFile("locked", Locked, json::object());
  EXPECT_EQ(PrintError(None, Decrypt), "Password required or invalid password");
  // The range shows that the opened document is used like any other: only page 2 of the encrypted
  // file is printed.
  const std::string Right =
      JobFile("locked", Locked, {{"password", "sealed-user"}, {"range", "2"}});
  uint32_t Id = 0;
  ASSERT_NO_THROW(Id = PrintFileByKind(Right, P, Decrypt, nullptr));
  const auto Kept = KeptDocuments({Id}, Name(Right));
  ASSERT_EQ(Kept.size(), 1u);
  EXPECT_EQ(PageTexts(Kept[0]), std::vector<int>{2});
}

}  // namespace
}  // namespace zelvio::test
