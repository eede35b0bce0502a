#pragma once
// The members of a "scan_job" request, checked.
#include <nlohmann/json.hpp>

#include <string>

namespace zelvio {

class TClientScanJobParser {
 public:
  // Reads and checks Data; throws std::runtime_error with the first rule
  // broken: "Scanner name is required", "Invalid pixel mode", "Resolution is
  // required", "Invalid output image format".
  explicit TClientScanJobParser(const nlohmann::ordered_json& Data);

  // 0: grey; 1 and 2 (and below 0): colour.
  int PixelMode = 1;
  // Dots per inch in both directions.
  int Resolution = 0;
  // 1: PNG; 0 and 2 (and below 0): JPEG.
  int OutputImageFormat = 0;
  std::string ScannerName;

  bool Color() const { return PixelMode != 0; }
  bool Png() const { return OutputImageFormat == 1; }
};

}  // namespace zelvio
