#pragma once
// Any other file of a print job: handed to the print system as it is, which
// types it and converts it for the printer (PDF, PostScript, pictures,
// text), as one job carrying the copy count, on the printer and with the
// settings the target chose.
//
// Threads: the print thread, which owns the printer object.
#include "printjobs/FileBase.h"

namespace zelvio {

class TFileGeneric : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // The print system's job identifier. A file the print system refuses
  // (a type it cannot convert) is an error of the job, raised as EPrinter.
  uint32_t Print() override;
};

}  // namespace zelvio
