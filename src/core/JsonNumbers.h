#pragma once
// The one rule for whole numbers in what pages and files send: a JSON
// number with no fractional part is that whole number (2, 2.0 and 2e0 are
// all 2); anything else (a fraction such as 1.9, a value that is not a
// number) is a value of the wrong type, which each reader handles as it
// handles a missing one. Members of an object are read through
// core/JsonMembers.h.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zelvio {

// The whole number V holds; nullopt for anything else, and for whole
// numbers beyond the 64-bit range.
template <class TJson>
std::optional<int64_t> JsonWholeNumber(const TJson& V) {
  if (V.is_number_unsigned()) {
    const auto U = V.template get<uint64_t>();
    if (U > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(U);
  }
  if (V.is_number_integer()) return V.template get<int64_t>();
  if (!V.is_number_float()) return std::nullopt;
  const double D = V.template get<double>();
  // 2^63 itself is not an int64; every double below it in magnitude that
  // has no fraction is.
  constexpr double Limit = 9223372036854775808.0;
  if (!std::isfinite(D) || D != std::trunc(D) || D >= Limit || D < -Limit) return std::nullopt;
  return static_cast<int64_t>(D);
}

}  // namespace zelvio
