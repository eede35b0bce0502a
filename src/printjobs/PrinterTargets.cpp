// How each printer target prints a job file.
#include <stdexcept>

#include "printjobs/ClientPrintPrinterParser.h"

namespace zelvio {

namespace {
[[noreturn]] void NotYet() { throw std::runtime_error("This printer target cannot print yet"); }
}  // namespace

uint32_t TDefaultPrinter::PrintJobFile(const std::string&, TPrinter&) { NotYet(); }
uint32_t TInstalledPrinter::PrintJobFile(const std::string&, TPrinter&) { NotYet(); }
uint32_t TParallelPrinter::PrintJobFile(const std::string&, TPrinter&) { NotYet(); }
uint32_t TSerialPrinter::PrintJobFile(const std::string&, TPrinter&) { NotYet(); }
uint32_t TNetworkPrinter::PrintJobFile(const std::string&, TPrinter&) { NotYet(); }
uint32_t TUserSelectedPrinter::PrintJobFile(const std::string&, TPrinter&) { NotYet(); }
uint32_t PrintRawFile(const std::string&, TPrinter&) { NotYet(); }

}  // namespace zelvio
