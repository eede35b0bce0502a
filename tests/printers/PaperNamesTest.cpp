// The names papers are shown by: the built-in papers' table (printers/
// PaperNames) and the familiar name of a queue's PWG media (CupsIpp, over
// libcups's media table), which the printer object, the printer lists and
// the job statuses all show.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/linux/cups/CupsIpp.h"
#include "printers/PaperNames.h"

namespace zelvio::test {
namespace {

TEST(BuiltInPapers, NamesSizesInTheirOrderAndNothingElse) {
  struct {
    const char* Name;
    int Width, Height;
  } Expected[] = {{"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}};
  ASSERT_EQ(BuiltInPapers().size(), std::size(Expected));
  EXPECT_EQ(BuiltInPaperNames(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
  for (size_t I = 0; I < std::size(Expected); ++I) {
    SCOPED_TRACE(Expected[I].Name);
    EXPECT_STREQ(BuiltInPapers()[I].Name, Expected[I].Name);
    const TBuiltInPaper* Found = FindBuiltInPaper(Expected[I].Name);
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found, &BuiltInPapers()[I]);
    EXPECT_EQ(Found->Width, Expected[I].Width);
    EXPECT_EQ(Found->Height, Expected[I].Height);
  }
  // Exact names only: the printer object's paper lists compare exactly.
  for (const char* Unknown : {"a4", "A4 ", "", "Custom.210x297mm", "iso_a4_210x297mm", "A5"})
    EXPECT_EQ(FindBuiltInPaper(Unknown), nullptr) << '"' << Unknown << '"';
}

TEST(FamiliarPaperName, ByPwgNameBySizeAndUnknownNamesStay) {
  struct {
    const char* Pwg;
    int Width, Length;  // hundredths of millimetres
    const char* Shown;
  } Cases[] = {
      {"iso_a4_210x297mm", 0, 0, "A4"},
      {"na_letter_8.5x11in", 0, 0, "Letter"},
      {"na_legal_8.5x14in", 0, 0, "Legal"},
      {"na_index-4x6_4x6in", 0, 0, "4x6"},
      {"custom_100x150mm_100x150mm", 0, 0, "100x150mm"},
      // A name wins over a size.
      {"iso_a4_210x297mm", 21590, 27940, "A4"},
      // Names the table does not know are shown as they came.
      {"not-a-paper", 0, 0, "not-a-paper"},
      {"A4", 0, 0, "A4"},
      {"not-a-paper", 21000, 29700, "not-a-paper"},
      // A media without a name: by its size, half a millimetre either way.
      {"", 21000, 29700, "A4"},
      {"", 21050, 29650, "A4"},
      {"", 21590, 27940, "Letter"},
      {"", 12345, 23456, "123.45x234.56mm"},
      // Neither a name nor a size.
      {"", 0, 0, ""},
      {"", 21000, 0, ""},
      {"", -21000, 29700, ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(FamiliarPaperName(C.Pwg, C.Width, C.Length), C.Shown)
        << '"' << C.Pwg << "\" " << C.Width << 'x' << C.Length;
}

// A queue without papers shows the built-in ones, and one that lists them
// shows the print system's names: both name the same sizes alike.
TEST(FamiliarPaperName, NamesEachBuiltInPaperBySizeAsTheTableDoes) {
  for (const TBuiltInPaper& Paper : BuiltInPapers()) {
    const auto Hmm = [](int Points) { return static_cast<int>(std::lround(Points * 2540 / 72.0)); };
    EXPECT_EQ(FamiliarPaperName("", Hmm(Paper.Width), Hmm(Paper.Height)), Paper.Name);
  }
}

}  // namespace
}  // namespace zelvio::test
