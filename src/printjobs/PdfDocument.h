#pragma once
// A PDF document opened from memory, whose pages are drawn as vectors on a
// cairo context. Declared here, implemented by the platform layer (poppler).
// Failures carry the PDF engine's error codes and their messages.
//
// Threads: any one thread per document (the print thread).
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelvio {

// The error codes of the PDF engine's published interface.
enum TPdfErrorCode {
  pdfSuccess = 0,
  pdfUnknown = 1,
  pdfFile = 2,
  pdfFormat = 3,
  pdfPassword = 4,
  pdfSecurity = 5,
  pdfPage = 6,
};

// The message of an error code ("Unknown error" for 1 and any other code).
std::string PdfErrorMessage(int Code);

class EPdfError : public std::runtime_error {
 public:
  explicit EPdfError(int Code) : std::runtime_error(PdfErrorMessage(Code)), ErrorCode(Code) {}
  // For the failures that have no code ("PDF document is not open").
  explicit EPdfError(const std::string& Message)
      : std::runtime_error(Message), ErrorCode(pdfUnknown) {}
  int Code() const { return ErrorCode; }

 private:
  int ErrorCode;
};

// The bytes a document was opened from: the first Length of Bytes, with
// its clear password (empty when none).
struct TPdfSource {
  std::shared_ptr<const std::string> Bytes;
  size_t Length = 0;
  std::string Password;
};

struct TPdfPageSize {
  double Width = 0;  // points (1/72 inch), the page's own rotation applied
  double Height = 0;
};

class TPdfDocument {
 public:
  virtual ~TPdfDocument() = default;
  virtual int PageCount() = 0;
  // Index counts from 0; a page that cannot be loaded raises pdfPage.
  virtual TPdfPageSize PageSize(int Index) = 0;
  // Draws page Index with its top-left corner at the origin of Context's
  // current transform, one unit per point, as vectors; with or without the
  // annotations. The caller places, scales, rotates and clips.
  virtual void RenderPage(int Index, cairo_t* Context, bool Annotations) = 0;
  // Releases the document; any later use raises "PDF document is not open".
  virtual void Close() = 0;
  // What the document was opened from (no bytes when not known).
  virtual TPdfSource Source() const { return {}; }
};

// Opens the first Length bytes of Bytes (which must outlive the document and
// stay unchanged) with the clear Password (empty when none). Raises
// EPdfError with the engine's code.
std::unique_ptr<TPdfDocument> OpenPdfDocument(std::shared_ptr<const std::string> Bytes,
                                              size_t Length, const std::string& Password);

}  // namespace zelvio
