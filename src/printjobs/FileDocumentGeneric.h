#pragma once
// Office documents without print options (".doc", ".docx", ".rtf", ".xls",
// ".xlsx", ".ppt", ".pps", ".pptx", ".odt"), which the print system cannot
// print as they are: converted to PDF by LibreOffice and printed whole
// through the PDF path, with the job's copy count. LibreOffice's failures
// (EOfficeConverter, EOfficeDocument) are the job's error.
//
// Threads: the print thread, which owns the printer object.
#include "printjobs/FileOffice.h"

namespace zelvio {

class TFileDocumentGeneric : public TFileOffice {
 public:
  using TFileOffice::TFileOffice;
  uint32_t Print() override {
    return PrintConverted(UINT64_MAX, {},
                          [](int PageCount) { return "1-" + std::to_string(PageCount); }, {});
  }
};

}  // namespace zelvio
