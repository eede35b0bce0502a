/*
 * Prints a workbook by reading its trailer into options, passing the document length, clear
 * password and a page-range callback to PrintConverted, and rewording the exceptions that come
 * out.
 */
#include "printjobs/FileWXLS.h"

#include <algorithm>
#include <stdexcept>

#include "core/ScopeGuard.h"
#include "printjobs/MetadataTrailer.h"

namespace zelvio {

TWXLSOptions ReadWXLSOptions(const std::string& FileName,
                             const TOnDecryptionRequestEvent& Decrypt) {
  const TMetadataTrailer Trailer(FileName, "Invalid WXLS file: ");
  TWXLSOptions O;
  O.From = Trailer.Int("from");
  O.To = Trailer.Int("to");
  O.Password = Trailer.String("password");
  // Without a result here HasPassword stays false, and Print passes an empty password.
  if (auto Clear = Trailer.Password(Decrypt)) {
    O.HasPassword = true;
    O.ClearPassword = std::move(*Clear);
  }
  O.DocumentLength = Trailer.DocumentLength();
  return O;
}

std::string WXLSPageRange(int32_t From, int32_t To, int PageCount) {
  // Only the end is clamped to PageCount: with 4 pages, 0 to 9 gives "1-4", while 5 to 0 gives 5 >
  // 4 and so "".
  const int First = From >= 1 ? From : 1;
  const int Last = To >= 1 ? std::min(To, PageCount) : PageCount;
  if (First > Last) return {};
  return std::to_string(First) + "-" + std::to_string(Last);
}

uint32_t TFileWXLS::Print() {
  // The printer object ends on the system default printer, also after a
  // failure (the job's printer was used directly, never made the default).
  const TScopeGuard SelectDefault([this] {
    // This runs in a destructor, perhaps during unwinding, where an escaping exception would
    // terminate the process.
    try {
      Printer.SetPrinterIndex(-1);
    } catch (...) {
    }
  });
  try {
    const TWXLSOptions O = ReadWXLSOptions(FileName, OnPasswordDecryptionRequest);
    return PrintConverted(
        O.DocumentLength, O.HasPassword ? O.ClearPassword : std::string(),
        [&O](int PageCount) { return WXLSPageRange(O.From, O.To, PageCount); }, TWPDFOptions{});
  } catch (const std::exception& E) {
    // Trailer errors arrive here too, so their "Invalid WXLS file: " text ends up behind one of
    // these prefixes.
    if (IsOfficeApplicationError(E))
      throw std::runtime_error("Error on printing Excel sheet: " + std::string(E.what()));
    throw std::runtime_error("Microsoft Excel seems not to be installed in this machine. \r\n " +
                             OfficeErrorClassName(E) + ": " + E.what());
  }
}

}  // namespace zelvio
