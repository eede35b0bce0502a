#pragma once
// HTML documents (".html", ".htm") and HTML with print options (".whtml":
// the document, then a metadata trailer): laid out by Chromium
// (printjobs/HtmlConverter) and handed to the print system as the PDF it
// prints, vectors and text. The document may use the files of its job's
// folder (the package's folders: pictures, fonts, style sheets) and data:
// URLs, nothing else.
//
// Threads: the print thread, which owns the printer object.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "printjobs/CustomPaperSize.h"
#include "printjobs/FileBase.h"
#include "printjobs/HtmlConverter.h"

namespace zelvio {

// The options of a ".whtml" trailer. Every failure raises
// std::runtime_error starting "Invalid WHTML file: ".
struct TWHTMLOptions {
  std::string Paper;  // a paper of the printer, "Custom.<w>x<h>[mm|cm|in]", or empty
  bool Landscape = false;
  // Millimetres; negative: not given.
  double MarginTop = -1, MarginRight = -1, MarginBottom = -1, MarginLeft = -1;
  double Scale = 1;
  bool PrintBackgrounds = false;
  std::optional<bool> CssPageSize;  // unset: the CSS @page size wins unless a paper is given
  std::string Range;
  int32_t Copies = 0;  // 0: the file's own count
  bool Grayscale = false;
  uint64_t DocumentLength = 0;
};
TWHTMLOptions ReadWHTMLOptions(std::string_view FileBytes);

class TFileHTML : public TFileBase {
 public:
  using TFileBase::TFileBase;
  uint32_t Print() override;

 private:
  uint32_t PrintDocument(const std::string& Document, const TWHTMLOptions& Options);
  uint32_t PrintInGrey(const std::string& Document, const THtmlLayout& Layout);
};

}  // namespace zelvio
