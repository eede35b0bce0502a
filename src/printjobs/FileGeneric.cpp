/*
 * Hands the job file unchanged to the printer as one non-raw job titled with its bare name, and
 * reports a non-positive identifier as 0.
 */
#include "printjobs/FileGeneric.h"

#include <filesystem>

namespace zelvio {

uint32_t TFileGeneric::Print() {
  Printer.SetRawMode(false);
  Printer.Title = std::filesystem::path(FileName).filename().string();
  const int32_t Id = Printer.PrintFile(FileName);
  return Id > 0 ? static_cast<uint32_t>(Id) : 0;
}

}  // namespace zelvio
