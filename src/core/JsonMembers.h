#pragma once
// The one home for reading a member of a JSON object (a request's data, a
// printer description, a file's options) as one type: a member that is
// absent, or of another JSON type, gives the caller's default; the object
// itself may be of any type (a non-object has no members). Whole numbers
// follow the rule of core/JsonNumbers.h.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/JsonNumbers.h"

namespace zelvio {

// Member Key of Object as a 32-bit whole number: Default when it is
// missing, not a whole number, or outside the 32-bit range.
template <class TJson>
int32_t JsonWholeInt32(const TJson& Object, const char* Key, int32_t Default) {
  if (!Object.is_object()) return Default;
  const auto It = Object.find(Key);
  if (It == Object.end()) return Default;
  const std::optional<int64_t> V = JsonWholeNumber(*It);
  if (!V || *V < std::numeric_limits<int32_t>::min() || *V > std::numeric_limits<int32_t>::max())
    return Default;
  return static_cast<int32_t>(*V);
}

// Member Key of Object as a text: Default when missing or not a string.
template <class TJson>
std::string JsonStringMember(const TJson& Object, const char* Key,
                             const std::string& Default = {}) {
  if (!Object.is_object()) return Default;
  const auto It = Object.find(Key);
  return It != Object.end() && It->is_string() ? It->template get<std::string>() : Default;
}

// Member Key of Object as a flag: Default when missing or not true or false.
template <class TJson>
bool JsonBoolMember(const TJson& Object, const char* Key, bool Default = false) {
  if (!Object.is_object()) return Default;
  const auto It = Object.find(Key);
  return It != Object.end() && It->is_boolean() ? It->template get<bool>() : Default;
}

}  // namespace zelvio
