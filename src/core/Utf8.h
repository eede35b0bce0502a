#pragma once
// The one UTF-8 decoder: one character at a time, in either of the two
// readings the program needs; and where a text may be cut short without
// splitting a character.
#include <cstddef>
#include <string_view>

namespace zelvio {

enum class TUtf8Mode {
  // Well-formed sequences only (no overlong form, no surrogate, nothing
  // above U+10FFFF): what the page receives and what is printed as text.
  Strict,
  // Any lead byte with its continuation bytes, whatever it encodes; a byte
  // that starts no such sequence stands for itself (Latin-1). For texts
  // handed on that may not be UTF-8 at all (a document's password).
  Lenient,
};

struct TUtf8Char {
  // Strict: U+FFFD when not valid. Lenient: the byte when not valid.
  char32_t CodePoint = 0;
  // The bytes taken: 1 when not valid.
  size_t Length = 1;
  bool Valid = false;
};

// The character that starts at Text[Pos] (Pos < Text.size()).
TUtf8Char DecodeUtf8(std::string_view Text, size_t Pos, TUtf8Mode Mode);

// Whether the whole of Text is strict UTF-8.
bool IsValidUtf8(std::string_view Text);

// The length of Text cut to at most Max bytes: all of it when it fits,
// else Max moved back over continuation bytes to the start of the sequence
// there (a byte sequence that is not UTF-8 is cut as it falls).
size_t Utf8CutLength(std::string_view Text, size_t Max);

}  // namespace zelvio
