#pragma once
// The common part of the office kinds (".wdoc", ".wxls" and the plain
// office documents): the document is converted to PDF by LibreOffice and
// the chosen pages go through the PDF path, on the job's printer, with its
// copy count, paper and the page order of the PDF kind.
//
// Threads: the print thread, which owns the printer object.
#include <cstdint>
#include <functional>
#include <string>

#include "printjobs/FileWPDF.h"

namespace zelvio {

class TFileOffice : public TFileWPDF {
 public:
  using TFileWPDF::TFileWPDF;

 protected:
  // Converts the first Length bytes of the job file (opened with Password
  // when not empty), asks RangeOf for the pages to print given the page
  // count of the conversion (a valid, non-empty range, or empty to print
  // nothing), and prints them with Options (order, manual duplex, message),
  // each page laid out for the job's paper (PlaceOfficePage). Returns the job
  // identifier of the last document ended, 0 when nothing was printed.
  uint32_t PrintConverted(uint64_t Length, const std::string& Password,
                          const std::function<std::string(int PageCount)>& RangeOf,
                          const TWPDFOptions& Options);
};

// The class name an office kind's "seems not to be installed" text gives
// for an error: "EOfficeConverter", "EPdfError", "EPrinter", or "Exception"
// for the trailer, range and other failures.
std::string OfficeErrorClassName(const std::exception& E);

// Whether E was reported by the office application or the print system
// while printing (the "Error on printing ..." texts) rather than a failure
// to start it or to read the job file.
bool IsOfficeApplicationError(const std::exception& E);

}  // namespace zelvio
