#pragma once
// PDF files with print options (".wpdf"): the PDF followed by a metadata
// trailer. The pages chosen by the range are drawn as vectors on the printer
// canvas at the printer's resolution, turned, fitted or centred, in grey or
// in colour, with or without annotations, in one document or in the two
// passes of manual two-sided printing. On a printer that takes copied pages
// (TPdfCopyTarget) a job that would print the same copied is not drawn:
// its pages are placed as they are with the drawing's transformation.
//
// Threads: the print thread, which owns the printer object.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printjobs/FileBase.h"
#include "printjobs/PdfDocument.h"
#include "printjobs/PdfPageCopier.h"

namespace zelvio {

struct TWPDFOptions {
  bool ManualDuplex = false;
  bool Grayscale = false;
  bool Annotations = false;
  bool Reverse = false;
  bool AutoRotate = false;
  bool AutoCenter = false;
  int32_t Rotation = 0;  // 0 none, 1 90° clockwise, 2 180°, 3 90° anticlockwise
  std::string DuplexMessage;
  std::string Password;  // as the page encrypted it
  std::string Range;
  int32_t Sizing = 0;  // 0 actual size, 1 fit to the printable area
  // Pages are placed as an office application lays its document out for
  // the paper (PlaceOfficePage) rather than by the options above.
  bool OfficeLayout = false;
};

// The options of a whole ".wpdf" file in memory, with the length of the PDF
// before the trailer and the clear password (empty when none). Every failure
// raises std::runtime_error starting "Invalid WPDF file: ".
struct TWPDFJob {
  TWPDFOptions Options;
  uint64_t DocumentLength = 0;
  std::string ClearPassword;
};
TWPDFJob ReadWPDFOptions(std::string_view FileBytes, const TOnDecryptionRequestEvent& Decrypt);

// Whether Range (parts "n" or "a-b" separated by ","; spaces around the
// numbers allowed) names only pages from 1 to PageCount, each run ascending.
bool ValidatePageRange(const std::string& Range, int PageCount);

// The pages of a valid Range in print order: as listed, reversed when asked;
// with manual duplex, pass 0 is the entries at even positions (2nd, 4th, ...)
// backwards and pass 1 those at odd positions in order.
std::vector<int> BuildPageList(const std::string& Range, bool ManualDuplex, bool Reverse, int Pass);

// Where a page of Page points goes on the printer's page, in device pixels
// (Xdpi for both directions), and the rotation code it is drawn with.
struct TPdfPlacement {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  int Rotation = 0;
  bool operator==(const TPdfPlacement&) const = default;
};
// PaperInches: the custom paper in use, in inches, or nullptr.
TPdfPlacement PlacePdfPage(const TPdfPageSize& Page, const TWPDFOptions& Options, int32_t Xdpi,
                           int32_t PageWidth, int32_t PageHeight,
                           const TCustomPaperSize* PaperInches);

// The transformation that draws a page of Page points (its drawing space,
// as TPdfDocument::RenderPage draws it) into the box of P on the canvas.
cairo_matrix_t PdfPageMatrix(const TPdfPlacement& P, const TPdfPageSize& Page);

// Where an office document's page goes, as the office application prints
// it on the chosen paper: a page that does not fit on the sheet and is of
// the other orientation is turned (rotation code 3); a page that then fits on the
// sheet is drawn at its actual size from the sheet's corner, so that its
// own margins place it; a larger one is shrunk (never enlarged) into the
// printable area and centred there. Paper: the sheet and its printable
// area in device pixels; PaperInches: the custom paper in use, in inches,
// or nullptr (it is then both the sheet and the printable area, centred
// across the page as for the PDF kind).
TPdfPlacement PlaceOfficePage(const TPdfPageSize& Page, int32_t Xdpi, const TPaperRect& Paper,
                              const TCustomPaperSize* PaperInches);

class TFileWPDF : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // The job identifier of the last document ended (0 when none).
  uint32_t Print() override;

 protected:
  // Prints the pages of Range (valid for Document and not empty) in the
  // order of the options: one document, or the two passes of manual
  // two-sided printing with the duplex message between them. The job
  // identifier of the last document ended (0 when none). The office kinds
  // print their converted documents through it; with CollatedCopies above
  // 1 each pass draws its pages that many times over, one list of pages
  // whatever the count.
  uint32_t PrintDocument(TPdfDocument& Document, const std::string& Range,
                         const TWPDFOptions& Options, int CollatedCopies = 1);

 private:
  // The printer and the document's copier when the job's pages are copied.
  struct TCopying {
    TPdfCopyTarget& Target;
    TPdfPageCopier& Copier;
  };
  // A copier that has readied every page of Range, or nullptr when the
  // job is drawn: grey, a printer that copies no pages, or a page that
  // would not print the same copied.
  std::unique_ptr<TPdfPageCopier> CopierFor(TPdfCopyTarget& Target, TPdfDocument& Document,
                                            const std::string& Range, const TWPDFOptions& Options,
                                            int Copies);
  // Draws (or copies) Pages Copies times over in one document and ends it
  // (also after a failure); an empty list aborts the document. The ended
  // document's identifier, or nullopt when it was aborted.
  std::optional<uint32_t> PrintPages(TPdfDocument& Document, const std::vector<int>& Pages,
                                     const TWPDFOptions& Options, int Copies,
                                     const std::optional<TCopying>& Copying);
  void DrawPage(TPdfDocument& Document, int Page, const TWPDFOptions& Options,
                const std::optional<TCopying>& Copying);
};

}  // namespace zelvio
