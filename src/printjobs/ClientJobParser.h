#pragma once
// The records shared by the job parsers: the form of a package's file data
// and one file of a job.
#include <cstdint>
#include <string>

namespace zelvio {

// The form of a package's file data section.
enum TFileType { ftRaw = 0, ftZIP = 1 };

// One file of a job, in print order.
struct TJobFileInfo {
  // "raw" for the single file of a raw job; the entry name for a ZIP job.
  std::string Name;
  // From the copies prefix (raw) or the entry name's 2nd field (ZIP); no
  // range is enforced here.
  int32_t Copies = 1;
};

// The common base of the job parsers.
class TClientJobParser {
 public:
  virtual ~TClientJobParser() = default;
};

}  // namespace zelvio
