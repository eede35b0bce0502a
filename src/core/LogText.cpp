/*
 * Copies what fits the limit byte by byte, replacing those that would break a log line.
 */
#include "core/LogText.h"

#include <cstdio>

#include "core/Utf8.h"

namespace zelvio {

std::string LogText(std::string_view Text, size_t Max) {
  // Max counts input bytes, so escapes can lengthen the result: 64 bytes of 0x01 become 256
  // characters.
  const size_t Cut = Utf8CutLength(Text, Max);
  std::string Out;
  Out.reserve(Cut + 8);
  for (size_t I = 0; I < Cut; ++I) {
    // Unsigned, since a negative char from 0x80 up would pass the test below 0x20.
    const auto C = static_cast<unsigned char>(Text[I]);
    switch (C) {
      case '\n':
        Out += "\\n";
        break;
      case '\r':
        Out += "\\r";
        break;
      case '\t':
        Out += "\\t";
        break;
      case '\\':
        Out += "\\\\";
        break;
      default:
        if (C < 0x20 || C == 0x7F) {
          char Buf[5];
          std::snprintf(Buf, sizeof(Buf), "\\x%02X", C);
          Out += Buf;
        } else {
          Out += static_cast<char>(C);
        }
    }
  }
  if (Cut < Text.size()) Out += "\xE2\x80\xA6";
  return Out;
}

}  // namespace zelvio
