#pragma once
// The JSON parser of requests: linear in the text's length whatever its
// shape, with bounds on nesting, members per object and elements per
// array. nlohmann's own parser compares every new key of an insertion-
// ordered object with all earlier ones (quadratic in the members); this one
// builds the same value through the SAX interface and finds duplicate keys
// through a hash table per open object. Members keep their order on the
// wire; a key given twice keeps its first place and its last value.
//
// Threads: any; no state is shared.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace zelvio {

struct TJsonLimits {
  // Arrays and objects nested in each other.
  size_t MaxDepth = 256;
  // Distinct keys of one object.
  size_t MaxMembers = 1000;
  // Elements of one array.
  size_t MaxElements = 100000;
};

// A text refused for a bound (not for its syntax).
class EJsonRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws EJsonRefused beyond a bound, nlohmann's parse_error when Text is
// not JSON.
nlohmann::ordered_json ParseRequestJson(std::string_view Text, const TJsonLimits& Limits = {});

}  // namespace zelvio
