#pragma once
// The one UTF-8 decoder: one character at a time, in either of the two
// readings the program needs.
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

}  // namespace zelvio
