/*
 * Derives a final, empty TPrintJob from the TPrinter in printers/Printer.h.
 */
#pragma once
#include <cairo.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "printers/Printer.h"

namespace zelvio {
class TPrintJob final : public TPrinter {};
}  // namespace zelvio
