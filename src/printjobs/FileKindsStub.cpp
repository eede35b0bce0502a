// TEMPORARY: stands in for the printable file kinds until they are merged;
// delete this file then.
#include <stdexcept>

#include "printjobs/FileBase.h"

namespace zelvio {

uint32_t PrintFileByKind(const std::string&, TPrinter&, const TOnDecryptionRequestEvent&,
                         const TCustomPaperSize*) {
  throw std::runtime_error("The printable file kinds are not built yet");
}

}  // namespace zelvio
