/*
 * Turns the JSON of a scan request into typed fields and throws at the first rule broken.
 */
#include "devices/ClientScanJobParser.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvio {

namespace {

// A number member, truncated and clamped to int; Default when missing or of
// another type.
int IntMember(const nlohmann::ordered_json& D, const char* Key, int Default) {
  auto It = D.find(Key);
  if (It == D.end() || !It->is_number()) return Default;
  const double V = std::trunc(It->get<double>());
  // NaN would pass both range checks below, and converting it to int is undefined.
  if (std::isnan(V)) return Default;
  if (V > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (V < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(V);
}

}  // namespace

TClientScanJobParser::TClientScanJobParser(const nlohmann::ordered_json& Data) {
  static const nlohmann::ordered_json Empty = nlohmann::ordered_json::object();
  // Anything but an object is treated as an empty one, so it fails with the missing scanner name.
  const nlohmann::ordered_json& D = Data.is_object() ? Data : Empty;
  if (auto It = D.find("scanner_name"); It != D.end() && It->is_string())
    ScannerName = It->get<std::string>();
  PixelMode = IntMember(D, "pixel_mode", 1);
  Resolution = IntMember(D, "resolution", 0);
  OutputImageFormat = IntMember(D, "output_image_format", 0);
  if (ScannerName.empty()) throw std::runtime_error("Scanner name is required");
  // Only the upper bound is checked: -1 passes and counts as colour.
  if (PixelMode > 2) throw std::runtime_error("Invalid pixel mode");
  // A resolution below 1 dpi cannot be scanned either.
  if (Resolution <= 0) throw std::runtime_error("Resolution is required");
  if (OutputImageFormat > 2) throw std::runtime_error("Invalid output image format");
}

}  // namespace zelvio
