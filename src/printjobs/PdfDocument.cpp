/*
 * Supplies the text that EPdfError's code constructor hands to std::runtime_error; Code is a plain
 * int, so a value outside TPdfErrorCode is accepted and takes the default branch.
 */
#include "printjobs/PdfDocument.h"

namespace zelvio {

std::string PdfErrorMessage(int Code) {
  switch (Code) {
    case pdfSuccess:
      return "Success";
    case pdfFile:
      return "File not found or can't be opened";
    case pdfFormat:
      return "File is not a PDF document or is corrupted";
    case pdfPassword:
      return "Password required or invalid password";
    case pdfSecurity:
      return "Security schema is not support";
    case pdfPage:
      return "Page does not exist or data error";
    default:
      return "Unknown error";
  }
}

}  // namespace zelvio
