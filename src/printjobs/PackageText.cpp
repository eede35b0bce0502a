/*
 * Turns text from a package into checked values: a bad integer or bad JSON throws
 * std::runtime_error, while splitting accepts any text. The functions keep no state between calls.
 */
#include "printjobs/PackageText.h"

#include <limits>
#include <stdexcept>

#include "messaging/JsonDepth.h"

namespace zelvio {

int32_t StrToInt(const std::string& Text) {
  // Leading blanks are skipped, as the classic runtime does.
  size_t I = Text.find_first_not_of(' ');
  if (I == std::string::npos) I = Text.size();
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) Negative = Text[I++] == '-';
  int64_t Value = 0;
  // The largest magnitude for the sign: 2147483647, or 2147483648 after a minus. The minimum is
  // widened to 64 bits before it is negated, because the result does not fit in 32.
  const int64_t Limit = Negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                 : std::numeric_limits<int32_t>::max();
  // Empty text, blanks alone or a lone sign leave no digit here and are refused.
  bool Valid = I < Text.size();
  for (; I < Text.size() && Valid; ++I) {
    const char C = Text[I];
    Valid = C >= '0' && C <= '9';
    if (Valid) {
      Value = Value * 10 + (C - '0');
      // Checked after each digit, so Value is at most Limit before the next multiplication and
      // cannot overflow 64 bits, however long Text is.
      Valid = Value <= Limit;
    }
  }
  if (!Valid) throw std::runtime_error("'" + Text + "' is not a valid integer value");
  return static_cast<int32_t>(Negative ? -Value : Value);
}

std::vector<std::string> SplitFields(std::string_view Text) {
  std::vector<std::string> Fields;
  size_t From = 0;
  for (;;) {
    const size_t Comma = Text.find(',', From);
    Fields.emplace_back(
        Text.substr(From, Comma == std::string_view::npos ? std::string_view::npos : Comma - From));
    // The last field runs to the end: "a,,b" gives "a", "" and "b", and empty Text gives one empty
    // field.
    if (Comma == std::string_view::npos) return Fields;
    From = Comma + 1;
  }
}

nlohmann::json ParseDescription(std::string_view Text, const std::string& Prefix,
                                const std::string& What, JsonShape Shape) {
  if (Text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    throw std::runtime_error(Prefix + What + " is empty");
  // The parser recurses once per level: deep nesting is refused before it.
  if (!JsonDepthWithin(Text))
    throw std::runtime_error(Prefix + What + " is nested deeper than " +
                             std::to_string(MaxJsonDepth) + " levels");
  nlohmann::json Value;
  try {
    Value = nlohmann::json::parse(Text);
  } catch (const nlohmann::json::exception& E) {
    throw std::runtime_error(Prefix + E.what());
  }
  if (Shape == JsonShape::jsObject) {
    if (!Value.is_object()) throw std::runtime_error(Prefix + What + " is not a JSON object");
  } else {
    // An empty array passes; the first element that is not an object ends the loop.
    bool Objects = Value.is_array();
    for (size_t I = 0; Objects && I < Value.size(); ++I) Objects = Value[I].is_object();
    if (!Objects) throw std::runtime_error(Prefix + What + " is not an array of JSON objects");
  }
  return Value;
}

}  // namespace zelvio
