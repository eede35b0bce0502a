/*
 * Reads UTF-8 one character at a time and finds where a text can be cut. DecodeUtf8 picks one of
 * two readers by mode, and IsValidUtf8 walks a text with the strict one. Both readers take at
 * least one byte even from bad input, so a caller that advances by Length moves on.
 */
#include "core/Utf8.h"

namespace zelvio {

namespace {

TUtf8Char Strict(std::string_view Text, size_t Pos) {
  const auto* P = reinterpret_cast<const unsigned char*>(Text.data());
  const unsigned char C = P[Pos];
  if (C < 0x80) return {C, 1, true};
  size_t Length = 0;
  char32_t Cp = 0;
  // The allowed range of the second byte; the others are 80..BF.
  unsigned char Low = 0x80, High = 0xBF;
  // C0 and C1 are left out: they could only encode values below 80 hex, which a single byte
  // covers.
  if (C >= 0xC2 && C <= 0xDF) {
    Length = 2, Cp = C & 0x1F;
  } else if (C >= 0xE0 && C <= 0xEF) {
    Length = 3, Cp = C & 0x0F;
    if (C == 0xE0) Low = 0xA0;   // no overlong form
    if (C == 0xED) High = 0x9F;  // no surrogates
  } else if (C >= 0xF0 && C <= 0xF4) {
    Length = 4, Cp = C & 0x07;
    if (C == 0xF0) Low = 0x90;   // no overlong form
    if (C == 0xF4) High = 0x8F;  // nothing above U+10FFFF
  }
  bool Valid = Length > 0 && Pos + Length <= Text.size();
  for (size_t K = 1; Valid && K < Length; ++K) {
    const unsigned char Next = P[Pos + K];
    Valid = K == 1 ? Next >= Low && Next <= High : Next >= 0x80 && Next <= 0xBF;
    // Each byte adds six bits: E2 82 AC gives 2, then 82, then 20AC hex.
    Cp = (Cp << 6) | (Next & 0x3F);
  }
  if (!Valid) return {0xFFFD, 1, false};
  return {Cp, Length, true};
}

TUtf8Char Lenient(std::string_view Text, size_t Pos) {
  const auto* P = reinterpret_cast<const unsigned char*>(Text.data());
  const unsigned char B = P[Pos];
  char32_t Cp = B;
  size_t Length = 1;
  if (B >= 0xC0 && B < 0xE0)
    Length = 2, Cp = B & 0x1F;
  else if (B >= 0xE0 && B < 0xF0)
    Length = 3, Cp = B & 0x0F;
  else if (B >= 0xF0 && B < 0xF8)
    Length = 4, Cp = B & 0x07;
  else
    return {B, 1, B < 0x80};
  // A sequence that the end of the text cuts off fails here, before the loop could read past it.
  bool Valid = Pos + Length <= Text.size();
  for (size_t K = 1; Valid && K < Length; ++K) {
    const unsigned char C = P[Pos + K];
    if ((C & 0xC0) != 0x80) Valid = false;
    Cp = (Cp << 6) | (C & 0x3F);
  }
  if (!Valid) return {B, 1, false};
  return {Cp, Length, true};
}

}  // namespace

TUtf8Char DecodeUtf8(std::string_view Text, size_t Pos, TUtf8Mode Mode) {
  return Mode == TUtf8Mode::Strict ? Strict(Text, Pos) : Lenient(Text, Pos);
}

bool IsValidUtf8(std::string_view Text) {
  for (size_t I = 0; I < Text.size();) {
    const TUtf8Char C = Strict(Text, I);
    if (!C.Valid) return false;
    I += C.Length;
  }
  return true;
}

size_t Utf8CutLength(std::string_view Text, size_t Max) {
  if (Text.size() <= Max) return Text.size();
  // Text[Max] exists, since the text is longer than Max. With 61 E2 82 AC and Max 3, Cut goes from
  // 3 to 1.
  size_t Cut = Max;
  while (Cut > 0 && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80) --Cut;
  return Cut;
}

}  // namespace zelvio
