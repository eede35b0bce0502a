#include "devices/ClientScanJobParser.h"

#include <algorithm>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/JsonMembers.h"

namespace zelvio {

namespace {

// A whole-number member, clamped to int; Default when missing or not a
// whole number (a fraction is of another type).
int IntMember(const nlohmann::ordered_json& D, const char* Key, int Default) {
  auto It = D.find(Key);
  if (It == D.end()) return Default;
  const std::optional<int64_t> V = JsonWholeNumber(*It);
  if (!V) return Default;
  return static_cast<int>(
      std::clamp<int64_t>(*V, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

TClientScanJobParser::TClientScanJobParser(const nlohmann::ordered_json& Data) {
  static const nlohmann::ordered_json Empty = nlohmann::ordered_json::object();
  const nlohmann::ordered_json& D = Data.is_object() ? Data : Empty;
  ScannerName = JsonStringMember(D, "scanner_name", ScannerName);
  PixelMode = IntMember(D, "pixel_mode", 1);
  Resolution = IntMember(D, "resolution", 0);
  OutputImageFormat = IntMember(D, "output_image_format", 0);
  if (ScannerName.empty()) throw std::runtime_error("Scanner name is required");
  if (PixelMode > 2) throw std::runtime_error("Invalid pixel mode");
  // A resolution below 1 dpi cannot be scanned either.
  if (Resolution <= 0) throw std::runtime_error("Resolution is required");
  if (OutputImageFormat > 2) throw std::runtime_error("Invalid output image format");
}

}  // namespace zelvio
