#include "core/LogText.h"

#include <cstdio>

namespace zelvio {

std::string LogText(std::string_view Text, size_t Max) {
  size_t Cut = Text.size();
  if (Cut > Max) {
    Cut = Max;
    // Back to the start of a UTF-8 sequence.
    while (Cut > 0 && (static_cast<unsigned char>(Text[Cut]) & 0xC0) == 0x80) --Cut;
  }
  std::string Out;
  Out.reserve(Cut + 8);
  for (size_t I = 0; I < Cut; ++I) {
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
