/*
 * Counts open brackets in one pass, skipping strings, and stops at the first one nested too deep.
 */
#include "messaging/JsonDepth.h"

namespace zelvio {

bool JsonDepthWithin(std::string_view Text, size_t MaxDepth) {
  size_t Depth = 0;
  bool InString = false;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (InString) {
      if (C == '\\')
        ++I;  // the escaped character cannot end the string
      else if (C == '"')
        InString = false;
      continue;
    }
    switch (C) {
      case '"':
        InString = true;
        break;
      case '[':
      case '{':
        // With MaxDepth 2, "[[[" fails at its third bracket.
        if (++Depth > MaxDepth) return false;
        break;
      case ']':
      case '}':
        // Depth is unsigned: a stray closer at 0 would wrap it.
        if (Depth > 0) --Depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace zelvio
