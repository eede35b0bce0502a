#pragma once
// The nesting limit of the JSON a page sends, checked before it is parsed.
#include <cstddef>
#include <string_view>

namespace zelvio {

// Nesting deeper than this, in a request or in its data text, is refused as
// text that is not JSON is: the parsers and writers recurse per level.
constexpr size_t MaxJsonDepth = 256;

// Any thread. Whether the JSON text nests arrays and objects at most
// MaxDepth deep; a scan without recursion that ignores brackets inside
// strings. Says nothing about the text being valid JSON.
bool JsonDepthWithin(std::string_view Text, size_t MaxDepth = MaxJsonDepth);

}  // namespace zelvio
