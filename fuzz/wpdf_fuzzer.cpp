// libFuzzer entry for the readers of PDF job files with print options: the
// metadata trailer with its options, and the page range. The first byte
// chooses (even: the rest is a whole job file; odd: the rest is a range text)
// and gives the page count (1 to 128). Refusals are std::runtime_error; a
// page list that breaks the range's rules aborts.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "printjobs/FileWPDF.h"

namespace {

// Every page of every pass lies in 1..PageCount, the passes of manual
// duplex together hold the whole list, and reversing keeps the length.
void CheckPageLists(const std::string& Range, int PageCount) {
  if (!zelvio::ValidatePageRange(Range, PageCount)) return;
  const auto All = zelvio::BuildPageList(Range, false, false, 0);
  const auto Reversed = zelvio::BuildPageList(Range, false, true, 0);
  const auto Pass0 = zelvio::BuildPageList(Range, true, false, 0);
  const auto Pass1 = zelvio::BuildPageList(Range, true, false, 1);
  if (All.empty() || Reversed.size() != All.size() || Pass0.size() + Pass1.size() != All.size())
    std::abort();
  for (const int Page : All)
    if (Page < 1 || Page > PageCount) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const int PageCount = 1 + (Data[0] >> 1) % 128;
  const std::string Rest(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  // Ranges longer than this only repeat what shorter ones reach, slowly.
  if (Rest.size() > 4096) return 0;
  if ((Data[0] & 1) == 1) {
    CheckPageLists(Rest, PageCount);
    return 0;
  }
  try {
    const auto Job = zelvio::ReadWPDFOptions(Rest, [](const std::string& E) { return E; });
    if (Job.DocumentLength > Rest.size()) std::abort();
    const auto& O = Job.Options;
    if (O.Rotation < 0 || O.Rotation > 3 || (O.Sizing != 0 && O.Sizing != 1)) std::abort();
    CheckPageLists(O.Range, PageCount);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
