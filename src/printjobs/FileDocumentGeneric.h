#pragma once
// Office documents without print options (".doc", ".docx", ".odt", ...).
// For now they go to the print system as they are, like any other file;
// the print system refuses the types it cannot convert, and that refusal is
// the job's error.
//
// Threads: the print thread, which owns the printer object.
#include "printjobs/FileGeneric.h"

namespace zelvio {

class TFileDocumentGeneric : public TFileGeneric {
 public:
  using TFileGeneric::TFileGeneric;
};

}  // namespace zelvio
