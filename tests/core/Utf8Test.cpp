// The UTF-8 decoder in both readings, on the sequences where they part.
#include <gtest/gtest.h>

#include <string>

#include "core/Utf8.h"

namespace zelvio {
namespace {

TEST(Utf8Test, StrictAndLenientReadEachSequenceAsTheirCallersNeed) {
  struct TCase {
    std::string Bytes;
    TUtf8Char Strict;
    TUtf8Char Lenient;
  };
  const TCase Cases[] = {
      {"A", {U'A', 1, true}, {U'A', 1, true}},
      {std::string(1, '\0'), {0, 1, true}, {0, 1, true}},
      {"\xC3\xA9", {0xE9, 2, true}, {0xE9, 2, true}},
      {"\xE2\x82\xAC", {0x20AC, 3, true}, {0x20AC, 3, true}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4, true}, {0x1F600, 4, true}},
      // Overlong forms: only the lenient reading decodes them.
      {"\xC0\xAF", {0xFFFD, 1, false}, {0x2F, 2, true}},
      {"\xE0\x80\xAF", {0xFFFD, 1, false}, {0x2F, 3, true}},
      // A surrogate and a code point above U+10FFFF.
      {"\xED\xA0\x80", {0xFFFD, 1, false}, {0xD800, 3, true}},
      {"\xF4\x90\x80\x80", {0xFFFD, 1, false}, {0x110000, 4, true}},
      // A lone continuation byte, a cut sequence, bytes that start none.
      {"\x80", {0xFFFD, 1, false}, {0x80, 1, false}},
      {"\xE2\x82", {0xFFFD, 1, false}, {0xE2, 1, false}},
      {"\xC3"
       "A",
       {0xFFFD, 1, false},
       {0xC3, 1, false}},
      {"\xFF", {0xFFFD, 1, false}, {0xFF, 1, false}},
  };
  for (const auto& Case : Cases) {
    for (const auto& [Mode, Want] :
         {std::pair{TUtf8Mode::Strict, Case.Strict}, std::pair{TUtf8Mode::Lenient, Case.Lenient}}) {
      const TUtf8Char Got = DecodeUtf8(Case.Bytes, 0, Mode);
      EXPECT_EQ(Got.CodePoint, Want.CodePoint) << testing::PrintToString(Case.Bytes);
      EXPECT_EQ(Got.Length, Want.Length) << testing::PrintToString(Case.Bytes);
      EXPECT_EQ(Got.Valid, Want.Valid) << testing::PrintToString(Case.Bytes);
    }
  }
}

TEST(Utf8Test, AWholeTextIsValidOnlyWhenEveryCharacterIsStrictUtf8) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("caf\xC3"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));
  EXPECT_FALSE(IsValidUtf8("a\xED\xA0\x80"));
}

TEST(Utf8Test, ACutNeverSplitsACharacter) {
  const struct {
    std::string Text;
    size_t Max;
    size_t Length;
  } Cases[] = {
      {"abc", 3, 3},
      {"abc", 10, 3},
      {"abc", 2, 2},
      {"", 0, 0},
      {"abc", 0, 0},
      // "é" is 2 bytes, "€" 3, "😀" 4: a cut inside one goes back to its start.
      {"a\xC3\xA9", 2, 1},
      {"a\xC3\xA9b", 3, 3},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, 3},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, 3},
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, 6},
      {"x\xF0\x9F\x98\x80", 4, 1},
      // Bytes that are not UTF-8: continuation bytes only, cut to nothing.
      {"\x80\x80\x80", 2, 0},
      {"\xFF\xFE", 1, 1},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(Utf8CutLength(C.Text, C.Max), C.Length) << C.Max << " of " << C.Text.size();
}

}  // namespace
}  // namespace zelvio
