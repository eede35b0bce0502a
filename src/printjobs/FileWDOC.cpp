/*
 * Prints a word-processor document that carries its print options in a trailer. The options are
 * read first, then the file is cut down to the bare document, and the base class converts it and
 * prints the chosen pages. Errors from these steps are caught in one place and reworded by their
 * type.
 */
#include "printjobs/FileWDOC.h"

#include <filesystem>
#include <stdexcept>

#include "printjobs/MetadataTrailer.h"

namespace zelvio {

TWDOCOptions ReadWDOCOptions(const std::string& FileName,
                             const TOnDecryptionRequestEvent& Decrypt) {
  const TMetadataTrailer Trailer(FileName, "Invalid WDOC file: ");
  TWDOCOptions O;
  O.Reverse = Trailer.Bool("reverse");
  O.Range = Trailer.String("range");
  O.DuplexMessage = Trailer.String("duplex_message");
  O.ManualDuplex = Trailer.Bool("manual_duplex");
  O.Password = Trailer.String("password");
  // Both fields are set together, so ClearPassword counts only while HasPassword is true.
  if (auto Clear = Trailer.Password(Decrypt)) {
    O.HasPassword = true;
    O.ClearPassword = std::move(*Clear);
  }
  O.DocumentLength = Trailer.DocumentLength();
  return O;
}

uint32_t TFileWDOC::Print() {
  try {
    const TWDOCOptions O = ReadWDOCOptions(FileName, OnPasswordDecryptionRequest);
    // The document without its trailer, on disk, as the word processor
    // would see it.
    try {
      // The cut is permanent and takes the trailer with it, so the options have to be read before
      // this step.
      std::filesystem::resize_file(FileName, O.DocumentLength);
    } catch (const std::filesystem::filesystem_error& E) {
      throw std::runtime_error("Invalid WDOC file: " + std::string(E.code().message()));
    }
    TWPDFOptions Print;
    Print.Reverse = O.Reverse;
    Print.ManualDuplex = O.ManualDuplex;
    Print.DuplexMessage = O.DuplexMessage;
    return PrintConverted(
        O.DocumentLength, O.HasPassword ? O.ClearPassword : std::string(),
        [&O](int PageCount) {
          // The range can be checked only here, because the page count is known after the
          // conversion. An empty range means the whole document: 5 pages give "1-5".
          if (!O.Range.empty() && !ValidatePageRange(O.Range, PageCount))
            throw std::runtime_error("WDOC Invalid Page Range");
          return O.Range.empty() ? "1-" + std::to_string(PageCount) : O.Range;
        },
        Print);
  } catch (const std::exception& E) {
    // Errors of the converter's start, the trailer and the range take the second text, which also
    // names the error's class.
    if (IsOfficeApplicationError(E))
      throw std::runtime_error("Error on printing Word doc: " + std::string(E.what()));
    throw std::runtime_error("Microsoft Word seems not to be installed in this machine. \r\n " +
                             OfficeErrorClassName(E) + ": " + E.what());
  }
}

}  // namespace zelvio
