#pragma once
// Reading the text parts of print job packages: integers in the classic
// runtime's way, comma-separated entry names and the JSON of descriptions and
// metadata. Any thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvio {

// A decimal integer with an optional sign that fits in 32 bits, after any
// leading spaces; anything
// else throws std::runtime_error "'<Text>' is not a valid integer value".
int32_t StrToInt(const std::string& Text);

// The fields of Text between commas (no quoting: joined again with commas
// they give Text back exactly).
std::vector<std::string> SplitFields(std::string_view Text);

enum class JsonShape { jsObject, jsArrayOfObjects };

// Parses the JSON text of a package part; What names the part in the
// refusals ("the printer description"). Throws std::runtime_error with
// Prefix followed by the reason: empty text, nesting too deep, the parser's
// own error text, or the wrong shape.
nlohmann::json ParseDescription(std::string_view Text, const std::string& Prefix,
                                const std::string& What, JsonShape Shape);

}  // namespace zelvio
