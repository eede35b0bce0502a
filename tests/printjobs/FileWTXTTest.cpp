// Laid-out text: the header, the file's lines and words, the text area, and
// the layout's breaking, alignment, justification and page breaks; then
// files typeset on the office printer of the private CUPS rig, checked in
// the PDFs it kept (pdftotext -bbox for positions, pdffonts, pdftoppm).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "KindsTestSupport.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileWTXT.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

using namespace std::string_literals;

const char* const Margins = "0.5|0.5|0.5|0.5";

TEST(WTXTHeaderTest, FieldsAreReadWithDotDecimalsWhateverTheLocale) {
  const TWTXTHeader H = ReadWTXTHeader("0|1|Arial|10|1|0|0|0|#f00|0.5|0.25|1|2");
  EXPECT_FALSE(H.Landscape);
  EXPECT_EQ(H.Mode, wmCentre);
  EXPECT_EQ(H.Font.Name, "Arial");
  EXPECT_EQ(H.Font.Size, 10);
  EXPECT_TRUE(H.Font.Bold);
  EXPECT_FALSE(H.Font.Italic || H.Font.Underline || H.Font.StrikeOut);
  EXPECT_EQ(H.Font.Color, 0xFF0000u);
  EXPECT_EQ(H.LeftMargin, 0.5);
  EXPECT_EQ(H.TopMargin, 0.25);
  EXPECT_EQ(H.RightMargin, 1);
  EXPECT_EQ(H.BottomMargin, 2);

  // Spaces belong to the fields: the font name keeps them, flags compare
  // exactly, numbers may stand between blanks.
  const TWTXTHeader S =
      ReadWTXTHeader("landscape| 3 |Deja Vu |10.6|1 |1|1|1|abc|+0.5|.5|0|0|extra|fields");
  EXPECT_TRUE(S.Landscape);
  EXPECT_EQ(S.Mode, wmJustify);
  EXPECT_EQ(S.Font.Name, "Deja Vu ");
  EXPECT_EQ(S.Font.Size, 11);  // rounded to whole points
  EXPECT_FALSE(S.Font.Bold);
  EXPECT_TRUE(S.Font.Italic && S.Font.Underline && S.Font.StrikeOut);
  EXPECT_EQ(S.LeftMargin, 0.5);
  EXPECT_EQ(S.TopMargin, 0.5);
  EXPECT_TRUE(ReadWTXTHeader(" 0|0|A|10|0|0|0|0|0|0|0|0|0").Landscape);  // only "0" is portrait
}

TEST(WTXTHeaderTest, MissingFieldsAndFieldsThatAreNoNumbersFail) {
  const struct {
    std::string Line;
    std::string Error;
  } Cases[] = {
      {"", "List index out of bounds (1)"},
      {"0|0|Arial|10|0|0|0|0|000|0.5|0.5|0.5", "List index out of bounds (12)"},
      {"0|left|Arial|10|0|0|0|0|000|0|0|0|0", "'left' is not a valid integer value"},
      {"0|1.5|Arial|10|0|0|0|0|000|0|0|0|0", "'1.5' is not a valid integer value"},
      {"0||Arial|10|0|0|0|0|000|0|0|0|0", "'' is not a valid integer value"},
      {"0|0|Arial|ten|0|0|0|0|000|0|0|0|0", "'ten' is not a valid floating point value"},
      {"0|0|Arial|10|0|0|0|0|000|0,5|0|0|0", "'0,5' is not a valid floating point value"},
      {"0|0|Arial|10|0|0|0|0|000|0|inf|0|0", "'inf' is not a valid floating point value"},
      {"0|0|Arial|10|0|0|0|0|000|0|0|nan|0", "'nan' is not a valid floating point value"},
      {"0|0|Arial|10|0|0|0|0|000|0|0|0|1e", "'1e' is not a valid floating point value"},
  };
  for (const auto& Case : Cases) {
    try {
      ReadWTXTHeader(Case.Line);
      ADD_FAILURE() << Case.Line << " was read";
    } catch (const std::runtime_error& E) {
      EXPECT_EQ(std::string(E.what()), Case.Error) << Case.Line;
    }
  }
}

TEST(WTXTHeaderTest, ColoursOfSixOrThreeDigitsAndBlackForAnythingElse) {
  const struct {
    const char* Field;
    uint32_t Color;
  } Cases[] = {
      {"#f00", 0xFF0000},   {"abc", 0xAABBCC}, {"aabbcc", 0xAABBCC}, {"#AbCdEf", 0xABCDEF},
      {"102030", 0x102030}, {"red", 0},        {"#ff00", 0},         {"", 0},
      {"##fff", 0},         {" fff", 0},       {"#12345g", 0},       {"fff ", 0},
  };
  for (const auto& Case : Cases) EXPECT_EQ(ReadWTXTColor(Case.Field), Case.Color) << Case.Field;
}

TEST(WTXTTextTest, LinesDropTheByteOrderMarkAndEveryLineEnd) {
  const struct {
    std::string Bytes;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"\xEF\xBB\xBF"
       "0|1\r\nOne\r\n\r\nTwo\n",
       {"0|1", "One", "", "Two"}},
      {"a\rb\r\n\nc", {"a", "b", "", "c"}},  // a lone CR ends a line too
      {"\xEF\xBB\xBF", {}},
      {"", {}},
      {"\n", {""}},
      // Bytes that are no UTF-8 become U+FFFD; NUL becomes a space.
      {"caf\xC3\xA9 \xFF\xC3 x\0y\xED\xA0\x80"s,
       {"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD x y\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", {"\xE4\xB8\xAD\xF0\x9F\x98\x80"}},
  };
  for (const auto& Case : Cases) EXPECT_EQ(ReadWTXTLines(Case.Bytes), Case.Lines) << Case.Bytes;
  // A BOM elsewhere is text.
  EXPECT_EQ(ReadWTXTLines("a\n\xEF\xBB\xBF"), (std::vector<std::string>{"a", "\xEF\xBB\xBF"}));
}

TEST(WTXTTextTest, WordsAreRunsAboveTheSpace) {
  using W = std::vector<std::string_view>;
  EXPECT_EQ(SplitWTXTWords("  alpha\tbeta\x01gamma\x7F\"quoted word\"  "),
            (W{"alpha", "beta", "gamma", "\"quoted", "word\""}));
  EXPECT_EQ(SplitWTXTWords(" \t \x02 "), W{});
  // Letters of every script are above the space; a no-break space joins.
  EXPECT_EQ(SplitWTXTWords("\xD0\x9C\xD0\xB8\xD1\x80 \xCE\xB1\xCE\xB2\xC2\xA0\xE4\xB8\xAD"),
            (W{"\xD0\x9C\xD0\xB8\xD1\x80", "\xCE\xB1\xCE\xB2\xC2\xA0\xE4\xB8\xAD"}));
}

TEST(WTXTTextTest, TextAreaFromMarginsPageAndCustomPaper) {
  const TWTXTHeader H = ReadWTXTHeader("0|0|Sans|10|0|0|0|0|0|0.5|0.25|1|0.75");
  // Every margin with the horizontal resolution.
  EXPECT_EQ(WTXTTextArea(H, 300, 2400, 3300, nullptr),
            (TWTXTArea{150, 75, 2400 - 450, 3300 - 300}));
  // A 4 x 6 inch paper on a 300 dpi printer whose printable width is 2400
  // pixels: 1200 x 1800 less the margins, moved right by 600.
  const TCustomPaperSize Paper(4, 6, puInch);
  EXPECT_EQ(WTXTTextArea(H, 300, 2400, 3300, &Paper), (TWTXTArea{150 + 600, 75, 750, 1500}));
}

// A monospace stand-in for the canvas: every byte is Advance pixels wide (a
// space SpaceAdvance); it records what is drawn and where pages begin. The
// real canvas is checked on the rig below; this pins the layout's rules.
struct TDrawn {
  int Page, X, Y;
  std::string Text;
  bool operator==(const TDrawn&) const = default;
  friend void PrintTo(const TDrawn& D, std::ostream* Out) {
    *Out << "{page " << D.Page << ", " << D.X << ", " << D.Y << ", \"" << D.Text << "\"}";
  }
};
class TMonoSurface : public TWTXTSurface {
 public:
  explicit TMonoSurface(int32_t Advance = 10, int32_t SpaceAdvance = 10)
      : Advance(Advance), SpaceAdvance(SpaceAdvance) {}
  int32_t TextWidth(const std::string& Text) override {
    int32_t W = 0;
    for (const char C : Text) W += C == ' ' ? SpaceAdvance : Advance;
    ++Measured;
    return W;
  }
  void TextOut(int32_t X, int32_t Y, const std::string& Text) override {
    Drawn.push_back({Page, X, Y, Text});
  }
  void NewPage() override { ++Page; }
  std::vector<TDrawn> Drawn;
  int Page = 1;
  long Measured = 0;

 private:
  int32_t Advance, SpaceAdvance;
};

TEST(WTXTLayoutTest, JustificationWidensGapsFromTheRightAndAlwaysEnds) {
  const struct {
    const char* Line;
    int32_t Width;
    std::string Justified;
  } Cases[] = {
      {" aa bb cc", 100, "aa  bb  cc"},   // 80 -> 90 -> 100: within a space of 100
      {"aa bb cc", 95, "aa bb  cc"},      // the right gap first
      {"aa bb cc", 120, "aa   bb   cc"},  // pass after pass
      {"aa bb cc", 125, "aa   bb   cc"},
      {"aa bb cc", 130, "aa   bb    cc"},
      {"single", 200, "single"},  // no gap: left as it is
      {"", 200, ""},
      {"aaaa bbbb", 95, "aaaa bbbb"},  // no room for one more space
      {"aaaa bbbb", 85, "aaaa bbbb"},  // already wider than the area
  };
  for (const auto& Case : Cases) {
    TMonoSurface S;
    EXPECT_EQ(JustifyWTXTLine(Case.Line, Case.Width, S), Case.Justified)
        << Case.Line << " in " << Case.Width;
  }
  // A font whose space has no width cannot widen anything; a space wider
  // than the room left is never put in.
  TMonoSurface NoSpace(10, 0);
  EXPECT_EQ(JustifyWTXTLine("aa bb", 1000, NoSpace), "aa bb");
  // An area far wider than any paper takes a bounded number of spaces.
  TMonoSurface Huge;
  EXPECT_EQ(JustifyWTXTLine("aa bb", 1 << 30, Huge).size(), 5u + 4096);
  EXPECT_LT(Huge.Measured, 10);
  TMonoSurface WideSpace(10, 30);
  EXPECT_EQ(JustifyWTXTLine("aa bb", 95, WideSpace), "aa bb");  // 70 + 30 > 95
}

TEST(WTXTLayoutTest, ModesBreakAlignAndJustifyParagraphs) {
  // An area 100 wide at (50, 20), 1000 high; lines 12 high.
  const TWTXTArea Area{50, 20, 100, 1000};
  const std::vector<std::string> Text = {"aa bb cc dd", "", "  \t ", "xyz", "abcdefghijklm pq"};
  const struct {
    int Mode;
    std::vector<TDrawn> Drawn;
  } Cases[] = {
      // " aa bb cc" is 90 wide; " dd" would make 120: "dd" opens the next line.
      {wmLeft,
       {{1, 50, 20, "aa bb cc"},
        {1, 50, 32, "dd"},
        {1, 50, 68, "xyz"},
        // The word wider than the area ends the (empty) line and stands alone.
        {1, 50, 92, "abcdefghijklm"},
        {1, 50, 104, "pq"}}},
      {wmCentre,
       {{1, 60, 20, "aa bb cc"},
        {1, 90, 32, "dd"},
        {1, 85, 68, "xyz"},
        {1, 35, 92, "abcdefghijklm"},
        {1, 90, 104, "pq"}}},
      {wmRight,
       {{1, 70, 20, "aa bb cc"},
        {1, 130, 32, "dd"},
        {1, 120, 68, "xyz"},
        {1, 20, 92, "abcdefghijklm"},
        {1, 130, 104, "pq"}}},
      // Complete lines fill the width; each paragraph's last line does not.
      {wmJustify,
       {{1, 50, 20, "aa  bb  cc"},
        {1, 50, 32, "dd"},
        {1, 50, 68, "xyz"},
        {1, 50, 92, "abcdefghijklm"},
        {1, 50, 104, "pq"}}},
      // Lines as they are, blanks included.
      {wmAsIs,
       {{1, 50, 20, "aa bb cc dd"},
        {1, 50, 44, "  \t "},
        {1, 50, 56, "xyz"},
        {1, 50, 68, "abcdefghijklm pq"}}},
      // Another number lays out as left-aligned.
      {7,
       {{1, 50, 20, "aa bb cc"},
        {1, 50, 32, "dd"},
        {1, 50, 68, "xyz"},
        {1, 50, 92, "abcdefghijklm"},
        {1, 50, 104, "pq"}}},
  };
  for (const auto& Case : Cases) {
    TMonoSurface S;
    LayOutWTXT(Text, Case.Mode, Area, 12, S);
    EXPECT_EQ(S.Drawn, Case.Drawn) << "mode " << Case.Mode;
  }
}

TEST(WTXTLayoutTest, PagesBreakBeforeALineWouldPassTheBottom) {
  // An area from 100 to 160 high holds five lines of 12 exactly.
  const TWTXTArea Area{0, 100, 1000, 60};
  const std::vector<std::string> Eleven(11, "line");
  for (const int Mode : {wmLeft, wmCentre, wmRight, wmJustify, wmAsIs}) {
    TMonoSurface S;
    LayOutWTXT(Eleven, Mode, Area, 12, S);
    ASSERT_EQ(S.Drawn.size(), 11u) << "mode " << Mode;
    for (size_t I = 0; I < S.Drawn.size(); ++I) {
      EXPECT_EQ(S.Drawn[I].Page, 1 + static_cast<int>(I / 5)) << "mode " << Mode << " line " << I;
      EXPECT_EQ(S.Drawn[I].Y, 100 + 12 * static_cast<int>(I % 5)) << "mode " << Mode;
    }
    EXPECT_EQ(S.Page, 3) << "no blank page after the last line";
  }
  // A line taller than the area still goes on each page, one per page; an
  // area of no width still puts every word somewhere.
  TMonoSurface Tall;
  LayOutWTXT(std::vector<std::string>(3, "x"), wmLeft, {0, 0, 100, 5}, 12, Tall);
  EXPECT_EQ(Tall.Drawn, (std::vector<TDrawn>{{1, 0, 0, "x"}, {2, 0, 0, "x"}, {3, 0, 0, "x"}}));
  TMonoSurface Narrow;
  LayOutWTXT(std::vector<std::string>{"a b"}, wmJustify, {0, 0, -40, 100}, 10, Narrow);
  EXPECT_EQ(Narrow.Drawn, (std::vector<TDrawn>{{1, 0, 10, "a"}, {1, 0, 20, "b"}}));
}

// The reader gives the same lines however its source cuts the bytes, and
// refuses a line as soon as it passes the budget: a 60 MiB line costs
// reading just past the budget.
TEST(WTXTTextTest, TheLineReaderCutsAnywhereAndRefusesLongLinesAsTheyPass) {
  const std::string Bytes =
      "\xEF\xBB\xBF"
      "a\r\nb\rc\n\nd\r\r\nlast";
  for (size_t Cut : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
    std::string_view Rest = Bytes;
    TWTXTLineReader Reader(
        [&](char* Buffer, size_t Count) {
          const size_t N = std::min({Count, Cut, Rest.size()});
          std::memcpy(Buffer, Rest.data(), N);
          Rest.remove_prefix(N);
          return N;
        },
        100);
    std::vector<std::string> Lines;
    for (std::string Line; Reader.Next(Line);) Lines.push_back(Line);
    EXPECT_EQ(Lines, (std::vector<std::string>{"a", "b", "c", "", "d", "", "last"})) << Cut;
    EXPECT_EQ(Lines, ReadWTXTLines(Bytes));
  }
  uint64_t Given = 0;
  TWTXTLineReader Long(
      [&](char* Buffer, size_t Count) {
        const size_t N = static_cast<size_t>(std::min<uint64_t>(Count, (60u << 20) - Given));
        std::memset(Buffer, 'w', N);
        Given += N;
        return N;
      },
      1 << 20);
  std::string Line;
  try {
    Long.Next(Line);
    ADD_FAILURE() << "a 60 MiB line was read";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(),
                 "A line of the text is longer than 1048576 bytes (setting MaxTextLineBytes)");
  }
  EXPECT_LT(Given, (1u << 20) + (128u << 10));
  // Words: runs of characters above the space.
  EXPECT_NO_THROW(CheckWTXTWords("abcd efgh\tijkl", 4));
  EXPECT_THROW(CheckWTXTWords("abc abcde", 4), std::runtime_error);
  try {
    CheckWTXTWords(std::string(5, 'x'), 4);
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "A word of the text is longer than 4 bytes (setting MaxTextWordBytes)");
  }
}

TEST(WTXTLayoutTest, PagesStopAtTheBudget) {
  // Five lines a page: fifteen lines fill three pages, the sixteenth is refused.
  const TWTXTArea Area{0, 100, 1000, 60};
  EXPECT_EQ(WTXTLinesPerPage(Area, 12), 5);
  EXPECT_EQ(WTXTLinesPerPage({0, 0, 100, 5}, 12), 1);
  for (const int Mode : {wmLeft, wmAsIs}) {
    TMonoSurface Fits;
    EXPECT_NO_THROW(LayOutWTXT(std::vector<std::string>(15, "line"), Mode, Area, 12, Fits, 3));
    EXPECT_EQ(Fits.Page, 3);
    TMonoSurface Over;
    try {
      LayOutWTXT(std::vector<std::string>(16, "line"), Mode, Area, 12, Over, 3);
      ADD_FAILURE() << "a fourth page in mode " << Mode;
    } catch (const std::runtime_error& E) {
      EXPECT_STREQ(E.what(), "The text needs more than 3 pages (setting MaxTextPages)");
    }
    EXPECT_EQ(Over.Page, 3) << "no page begun beyond the budget";
  }
  // One paragraph broken into many lines counts its lines.
  std::string Long;
  for (int I = 0; I < 100; ++I) Long += "word ";
  TMonoSurface Broken;
  EXPECT_THROW(LayOutWTXT(std::vector<std::string>{Long}, wmJustify, {0, 0, 50, 60}, 12, Broken, 3),
               std::runtime_error);
}

// ---- On the rig's office printer (600 dpi, A4)

// A word as pdftotext -bbox finds it, in device pixels of the printable area.
struct TWord {
  double Left, Top, Right, Bottom;
  std::string Text;
};
using TPage = std::vector<TWord>;

std::string Unescape(std::string Text) {
  const std::pair<const char*, const char*> Entities[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [From, To] : Entities)
    for (size_t At; (At = Text.find(From)) != std::string::npos;)
      Text.replace(At, std::strlen(From), To);
  return Text;
}

std::vector<TPage> Words(const std::string& Pdf, const TRect& Work, int Dpi) {
  const std::string Html = Shell("pdftotext -bbox " + Quoted(Pdf) + " -");
  std::vector<TPage> Pages;
  static const std::regex Word(
      R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
  std::stringstream In(Html);
  std::string Line;
  std::smatch M;
  const double K = Dpi / 72.0;
  while (std::getline(In, Line)) {
    if (Line.find("<page ") != std::string::npos) Pages.emplace_back();
    if (!Pages.empty() && std::regex_search(Line, M, Word))
      Pages.back().push_back({std::stod(M[1]) * K - Work.Left, std::stod(M[2]) * K - Work.Top,
                              std::stod(M[3]) * K - Work.Left, std::stod(M[4]) * K - Work.Top,
                              Unescape(M[5])});
  }
  return Pages;
}

// The words of a page grouped by line (same top), top to bottom.
std::vector<TPage> LinesOf(const TPage& Page) {
  std::vector<TPage> Lines;
  for (const TWord& W : Page) {
    auto It = std::find_if(Lines.begin(), Lines.end(),
                           [&](const TPage& L) { return std::abs(L[0].Top - W.Top) < 3; });
    if (It == Lines.end())
      Lines.push_back({W});
    else
      It->push_back(W);
  }
  std::sort(Lines.begin(), Lines.end(),
            [](const TPage& A, const TPage& B) { return A[0].Top < B[0].Top; });
  for (TPage& L : Lines)
    std::sort(L.begin(), L.end(), [](const TWord& A, const TWord& B) { return A.Left < B.Left; });
  return Lines;
}

std::string Joined(const TPage& Line) {
  std::string Text;
  for (const TWord& W : Line) Text += (Text.empty() ? "" : " ") + W.Text;
  return Text;
}

class FileWTXTOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    P.SetPrinter(TCupsRig::Get().Office());
    P.PaperSize().SetPaperName("A4");
    P.SetOrientation(orPortrait);
    Work = P.PaperSize().PaperRect().WorkRect;
  }
  std::string JobFile(const std::string& Stem, const std::string& Bytes) {
    const std::string Path = Dir / (UniqueName(Stem) + ".wtxt");
    std::ofstream(Path, std::ios::binary) << Bytes;
    return Path;
  }
  // Prints Bytes; the kept PDF.
  std::string Print(const std::string& Stem, const std::string& Bytes,
                    const TCustomPaperSize* Paper = nullptr) {
    const std::string Job = JobFile(Stem, Bytes);
    const uint32_t Id = PrintFileByKind(Job, P, nullptr, Paper);
    EXPECT_GT(Id, 0u) << Stem;
    EXPECT_EQ(P.Title, std::filesystem::path(Job).filename().string());
    return KeptOfficeDocument(static_cast<int>(Id), std::filesystem::path(Job).filename().string());
  }
  std::vector<TPage> PrintWords(const std::string& Stem, const std::string& Bytes,
                                const TCustomPaperSize* Paper = nullptr) {
    const std::string Pdf = Print(Stem, Bytes, Paper);
    EXPECT_FALSE(Pdf.empty()) << Stem;
    return Pdf.empty() ? std::vector<TPage>{} : Words(Pdf, Work, 600);
  }
  // The line height of a font at the printer's resolution, as the canvas
  // measures it.
  int32_t LineHeight(const TCanvasFont& Font) {
    TPrinterCanvas& C = P.Canvas();
    C.SetFontResolution(600);
    C.SetFont(Font);
    return C.TextHeight("MOQqpj\xC3\x91\xC3\x93");
  }
  TCupsPrinter P;
  TRect Work;
  TTempDir Dir;
};

TEST_F(FileWTXTOnRig, CentredBoldRedTextWithHalfInchMargins) {
  const std::string Pdf =
      Print("centred", "0|1|Arial|10|1|0|0|0|#f00|0.5|0.5|0.5|0.5\nZelvio centres this line\n");
  ASSERT_FALSE(Pdf.empty());
  const auto Pages = Words(Pdf, Work, 600);
  ASSERT_EQ(Pages.size(), 1u);
  const auto Lines = LinesOf(Pages[0]);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Joined(Lines[0]), "Zelvio centres this line");
  // Centred between the half-inch margins (300 pixels at 600 dpi).
  const double Middle = (Lines[0].front().Left + Lines[0].back().Right) / 2;
  EXPECT_NEAR(Middle, 300 + (P.PageWidth() - 600) / 2.0, 4);
  const int32_t LH = LineHeight({"Arial", 10, true});
  EXPECT_NEAR(Lines[0][0].Top, 300, LH * 0.25);
  // Text stays text: a bold font is embedded.
  const std::string Fonts = Shell("pdffonts " + Quoted(Pdf));
  EXPECT_NE(Fonts.find("Bold"), std::string::npos) << Fonts;
}

// The colour most pixels of ink have on page 1 (the inside of the glyphs),
// 0xRRGGBB; white does not count.
uint32_t InkColour(const std::string& Pdf) {
  const std::string Ppm = Shell("pdftoppm -r 100 -f 1 -l 1 " + Quoted(Pdf));
  int W = 0, H = 0, Max = 0, Used = 0;
  if (std::sscanf(Ppm.c_str(), "P6 %d %d %d%n", &W, &H, &Max, &Used) != 3) return 0xFFFFFFFF;
  std::map<uint32_t, int> Count;
  for (size_t I = Used + 1; I + 2 < Ppm.size(); I += 3) {
    const uint32_t C = static_cast<uint32_t>(static_cast<unsigned char>(Ppm[I])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(Ppm[I + 1])) << 8 |
                       static_cast<unsigned char>(Ppm[I + 2]);
    if (C != 0xFFFFFF) ++Count[C];
  }
  const auto Most = std::max_element(
      Count.begin(), Count.end(), [](const auto& A, const auto& B) { return A.second < B.second; });
  return Most == Count.end() ? 0xFFFFFFFF : Most->first;
}

TEST_F(FileWTXTOnRig, TheColourFieldColoursTheInk) {
  const struct {
    const char* Field;
    uint32_t Ink;
  } Cases[] = {{"#f00", 0xFF0000}, {"abc", 0xAABBCC}, {"#aabbcc", 0xAABBCC}, {"red", 0x000000}};
  for (const auto& Case : Cases) {
    const std::string Pdf = Print("colour", std::string("0|0|DejaVu Sans|48|1|0|0|0|") +
                                                Case.Field + "|0.5|0.5|0.5|0.5\nMWM\n");
    ASSERT_FALSE(Pdf.empty()) << Case.Field;
    EXPECT_EQ(InkColour(Pdf), Case.Ink) << Case.Field;
  }
}

TEST_F(FileWTXTOnRig, LinesStepByTheLineHeightAndBreakPagesInEveryMode) {
  // Paragraphs of one short word, so that no mode breaks them: 1.5-inch
  // top and bottom margins leave room for a known number of lines.
  const TCanvasFont Font{"DejaVu Sans", 12};
  const int32_t LH = LineHeight(Font);
  const int32_t Top = 900, Height = P.PageHeight() - 1800;
  const int PerPage = Height / LH;
  std::string Text;
  const int Count = PerPage + 3;
  for (int I = 1; I <= Count; ++I)
    Text += (I == 2 ? std::string("  ") : "w" + std::to_string(I)) + "\r\n";
  for (const int Mode : {0, 1, 2, 3, 4}) {
    const auto Pages = PrintWords(
        "pages" + std::to_string(Mode),
        "0|" + std::to_string(Mode) + "|DejaVu Sans|12|0|0|0|0|000|0.5|1.5|0.5|1.5\r\n" + Text);
    ASSERT_EQ(Pages.size(), 2u) << "mode " << Mode;
    const auto First = LinesOf(Pages[0]), Second = LinesOf(Pages[1]);
    // The second line holds only spaces: nothing is drawn, yet it takes its place.
    ASSERT_EQ(First.size(), static_cast<size_t>(PerPage - 1)) << "mode " << Mode;
    ASSERT_EQ(Second.size(), static_cast<size_t>(Count - PerPage)) << "mode " << Mode;
    EXPECT_EQ(Joined(First[0]), "w1");
    EXPECT_EQ(Joined(First[1]), "w3");
    EXPECT_EQ(Joined(Second[0]), "w" + std::to_string(PerPage + 1)) << "mode " << Mode;
    const double Top0 = First[0][0].Top;
    EXPECT_NEAR(Top0, Top, LH * 0.25) << "mode " << Mode;
    for (size_t I = 1; I < First.size(); ++I)
      EXPECT_NEAR(First[I][0].Top - Top0, LH * static_cast<double>(I + 1), 1.5)
          << "mode " << Mode << " line " << I;
    // Each page begins again at the top margin; no line reaches below the
    // bottom margin.
    EXPECT_NEAR(Second[0][0].Top, Top0, 1) << "mode " << Mode;
    EXPECT_LE(First.back()[0].Top - Top0 + LH, Height + 1) << "mode " << Mode;
    if (Mode != 1 && Mode != 2) {
      EXPECT_NEAR(First[0][0].Left, 300, 1.5) << "mode " << Mode;
    }
  }
}

TEST_F(FileWTXTOnRig, RightAlignedEndsAtTheMarginAndJustifiedFillsTheWidth) {
  const std::string Paragraph =
      "Zelvio typesets plain text on the printer: words fill each line up to the "
      "right margin, and a word that does not fit opens the next line, which makes "
      "a paragraph of several lines in every mode.";
  const int32_t Right = P.PageWidth() - 600;  // 1-inch right margin, half-inch left
  for (const int Mode : {2, 3}) {
    const auto Pages = PrintWords(
        "align" + std::to_string(Mode),
        "0|" + std::to_string(Mode) + "|DejaVu Serif|11|0|0|0|0|000|0.5|0.5|1|0.5\n" + Paragraph);
    ASSERT_EQ(Pages.size(), 1u);
    const auto Lines = LinesOf(Pages[0]);
    ASSERT_GE(Lines.size(), 3u) << "mode " << Mode;
    std::string All;
    for (const auto& L : Lines) All += (All.empty() ? "" : " ") + Joined(L);
    EXPECT_EQ(All, Paragraph) << "mode " << Mode;
    P.Canvas().SetFont({"DejaVu Serif", 11});
    const int32_t Space = P.Canvas().TextWidth(" ");
    // cairo writes each glyph's place in the PDF to a thousandth of the
    // font size: a long line may end a few pixels short of where it was
    // measured to end (half a point at most).
    const double Slack = 6;
    for (size_t I = 0; I < Lines.size(); ++I) {
      const bool Last = I + 1 == Lines.size();
      const double End = Lines[I].back().Right;
      if (Mode == 2) {
        EXPECT_NEAR(End, Right, Slack) << "line " << I;
      } else if (!Last) {
        // Within one space of the right margin, never past it.
        EXPECT_LE(End, Right + 1) << "line " << I;
        EXPECT_GT(End, Right - Space - Slack) << "line " << I;
        EXPECT_NEAR(Lines[I][0].Left, 300, 1.5);
      } else {
        // The paragraph's last line stays left-aligned with plain gaps.
        EXPECT_NEAR(Lines[I][0].Left, 300, 1.5);
        EXPECT_LT(End, Right - Space);
        for (size_t K = 1; K < Lines[I].size(); ++K)
          EXPECT_LT(Lines[I][K].Left - Lines[I][K - 1].Right, Space * 1.5) << Joined(Lines[I]);
      }
    }
  }
}

TEST_F(FileWTXTOnRig, CustomPaperShiftsTheTextAreaAcrossThePage) {
  const std::string Bytes = "0|0|DejaVu Sans|10|0|0|0|0|000|0.5|0.5|0.5|0.5\nShifted";
  const auto Plain = PrintWords("plain", Bytes);
  const TCustomPaperSize Paper(4, 6, puInch);
  const auto Custom = PrintWords("custom", Bytes, &Paper);
  ASSERT_EQ(Plain.size(), 1u);
  ASSERT_EQ(Custom.size(), 1u);
  const double Shift = std::round((P.PageWidth() - 600 * 4) * 0.5);
  EXPECT_NEAR(Custom[0][0].Left - Plain[0][0].Left, Shift, 1.5);
  EXPECT_NEAR(Plain[0][0].Left, 300, 1.5);
}

TEST_F(FileWTXTOnRig, EveryScriptPrintsAsTextInTheFontFontconfigChooses) {
  const std::vector<std::string> Lines = {
      "Caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m",                            // accents
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",  // Cyrillic
      "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1",           // Greek
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C",                           // Chinese
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",                                           // Hebrew
  };
  std::string Body;
  for (const auto& L : Lines) Body += L + "\n";
  // A family fontconfig does not know still prints, in its nearest font.
  for (const char* Family : {"DejaVu Sans", "No Such Family Zelvio"}) {
    const std::string Pdf =
        Print("scripts", std::string("0|0|") + Family + "|12|0|0|0|0|000|" + Margins + "\n" + Body);
    ASSERT_FALSE(Pdf.empty());
    const std::string Text = Shell("pdftotext " + Quoted(Pdf) + " -");
    for (const auto& L : Lines) EXPECT_NE(Text.find(L), std::string::npos) << Family << ": " << L;
    EXPECT_EQ(Text.find("\xEF\xBF\xBD"), std::string::npos) << Family;
  }
}

TEST_F(FileWTXTOnRig, OrientationByteOrderMarkAndCarriageReturns) {
  const struct {
    std::string Start;  // up to the orientation field
    bool Landscape;
  } Cases[] = {
      {"\xEF\xBB\xBF"
       "0",
       false},  // the mark is not part of the field
      {"0", false},
      {"1", true},
      {"portrait", true},  // only "0" is portrait
  };
  for (const auto& Case : Cases) {
    const std::string Pdf = Print("orientation", Case.Start + "|4|DejaVu Sans|10|0|0|0|0|000|" +
                                                     Margins + "\r\nfirst\r\nsecond\r\n");
    ASSERT_FALSE(Pdf.empty());
    // The printer object is left as the file set it (the printer turns a
    // landscape page onto its portrait sheet, so the kept PDF cannot tell).
    EXPECT_EQ(P.Orientation(), Case.Landscape ? orLandscape : orPortrait) << Case.Start;
    // No carriage return reaches the page.
    EXPECT_EQ(Shell("pdftotext -layout " + Quoted(Pdf) + " - | tr -d ' \\f'"), "first\nsecond\n");
  }
}

// Texts beyond their budgets fail before a document begins: a one-word
// 60 MiB text at once and without growing the process, a word too long to
// break, more lines than the pages allowed can hold.
TEST_F(FileWTXTOnRig, BudgetsRefuseATextBeforeItsDocument) {
  const std::string Prefix = "WTXT Printer Name: \"" + TCupsRig::Get().Office() + "\" - Error: ";
  const std::string Header = "0|0|Arial|10|0|0|0|0|000|0.5|0.5|0.5|0.5\n";
  const std::string Word = JobFile("word", Header + std::string(60u << 20, 'w'));
  std::string Lines = "0|4|Arial|10|0|0|0|0|000|0.5|0.5|0.5|0.5\n";
  for (int I = 0; I < 500; ++I) Lines += "line\n";
  TPrintLimits TwoPages;
  TwoPages.MaxTextPages = 2;
  const struct {
    std::string Path;
    TPrintLimits Limits;
    std::string Error;
  } Cases[] = {
      {Word, {}, "A line of the text is longer than 1048576 bytes (setting MaxTextLineBytes)"},
      {JobFile("long word", Header + "short " + std::string(20000, 'x') + " short\n"),
       {},
       "A word of the text is longer than 16384 bytes (setting MaxTextWordBytes)"},
      {JobFile("lines", Lines), TwoPages,
       "The text needs more than 2 pages (setting MaxTextPages)"},
  };
  // The sanitizers' shadow memory follows what the first layout touches
  // (fonts and their configuration): the refusal is still checked there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr uint64_t Allowance = uint64_t{128} << 20;
#else
  constexpr uint64_t Allowance = uint64_t{32} << 20;
#endif
  for (const auto& Case : Cases) {
    std::ifstream Statm("/proc/self/statm");
    uint64_t Size = 0, Before = 0;
    Statm >> Size >> Before;
    const auto Began = std::chrono::steady_clock::now();
    try {
      PrintFileByKind(Case.Path, P, nullptr, nullptr, Case.Limits);
      ADD_FAILURE() << Case.Path << " printed";
    } catch (const std::runtime_error& E) {
      EXPECT_EQ(std::string(E.what()), Prefix + Case.Error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - Began, std::chrono::seconds(10)) << Case.Path;
    std::ifstream After("/proc/self/statm");
    uint64_t Resident = 0;
    After >> Size >> Resident;
    EXPECT_LT(Resident * sysconf(_SC_PAGESIZE), Before * sysconf(_SC_PAGESIZE) + Allowance)
        << Case.Path;
    EXPECT_FALSE(P.Printing());
    // The page budget is known once the document has its font: that one
    // is cancelled, the others never begun.
    const uint32_t Left = FindSpoolerJobId(Case.Path, P);
    if (Case.Limits.MaxTextPages == 2 && Left > 0) {
      const ipp_jstate_t State = WaitForJobEnd(static_cast<int>(Left));
      EXPECT_TRUE(State == IPP_JSTATE_CANCELED || State == IPP_JSTATE_ABORTED) << State;
    } else {
      EXPECT_EQ(Left, 0u) << "a job was left for " << Case.Path;
    }
  }
  // Within its pages the same text prints.
  TPrintLimits Enough;
  Enough.MaxTextPages = 20;
  EXPECT_GT(PrintFileByKind(JobFile("lines", Lines), P, nullptr, nullptr, Enough), 0u);
}

TEST_F(FileWTXTOnRig, FailuresNameThePrinterAndLeaveNoDocument) {
  const std::string Prefix = "WTXT Printer Name: \"" + TCupsRig::Get().Office() + "\" - Error: ";
  const std::string Missing = Dir / "missing.wtxt";
  const struct {
    std::string Path;
    std::string Error;
  } Cases[] = {
      {Missing, "Cannot open file \"" + Missing + "\": No such file or directory"},
      {JobFile("empty", ""), "List index out of bounds (0)"},
      {JobFile("short", "0|0|Arial|10|0|0|0|0|000|0.5\nText"), "List index out of bounds (10)"},
      {JobFile("mode", "0|x|Arial|10|0|0|0|0|000|0|0|0|0\nText"),
       "'x' is not a valid integer value"},
      {JobFile("margin", "0|0|Arial|10|0|0|0|0|000|0|0|0|half\nText"),
       "'half' is not a valid floating point value"},
  };
  for (const auto& Case : Cases) {
    try {
      PrintFileByKind(Case.Path, P, nullptr, nullptr);
      ADD_FAILURE() << Case.Path << " printed";
    } catch (const std::runtime_error& E) {
      EXPECT_EQ(std::string(E.what()), Prefix + Case.Error);
    }
    EXPECT_FALSE(P.Printing());
    EXPECT_EQ(FindSpoolerJobId(Case.Path, P), 0u) << "a job was left for " << Case.Path;
  }
}

// A canvas that refuses a second page: a drawing error half-way through a
// real CUPS document (nothing else on the rig fails there).
class TSecondPageFails : public TPrinterCanvas {
 public:
  using TPrinterCanvas::TPrinterCanvas;
  void NewPage() override {
    TPrinterCanvas::NewPage();
    if (PageNumber() > 1) throw EPrinter("Page refused");
  }
};

TEST_F(FileWTXTOnRig, ADrawingErrorAbortsTheBegunDocument) {
  TCupsPrinter Failing;
  Failing.SetCanvasClass([](TPrinter& Owner) { return std::make_unique<TSecondPageFails>(Owner); });
  Failing.SetPrinter(TCupsRig::Get().Office());
  Failing.PaperSize().SetPaperName("A4");
  std::string Text = "0|4|DejaVu Sans|40|0|0|0|0|000|0.5|0.5|0.5|0.5\n";
  for (int I = 0; I < 60; ++I) Text += "line " + std::to_string(I) + "\n";
  const std::string Job = JobFile("aborted", Text);
  try {
    PrintFileByKind(Job, Failing, nullptr, nullptr);
    ADD_FAILURE() << "printed";
  } catch (const std::runtime_error& E) {
    EXPECT_EQ(std::string(E.what()),
              "WTXT Printer Name: \"" + TCupsRig::Get().Office() + "\" - Error: Page refused");
  }
  EXPECT_FALSE(Failing.Printing());
  const uint32_t Id = FindSpoolerJobId(Job, Failing);
  ASSERT_GT(Id, 0u);
  const ipp_jstate_t State = WaitForJobEnd(static_cast<int>(Id));
  EXPECT_TRUE(State == IPP_JSTATE_CANCELED || State == IPP_JSTATE_ABORTED) << State;
}

}  // namespace
}  // namespace zelvio::test
