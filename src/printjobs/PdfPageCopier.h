#pragma once
// The pages of a PDF copied into a new PDF as they are, without drawing
// them: each page becomes a form (its content and resources copied, its
// pictures' bytes passed on untouched) placed on a sheet of the printer's
// paper. Declared here; the platform layer implements the copier (qpdf)
// and only the renderer opens one, so only the renderer links it.
//
// A copier takes only what prints as the drawing would: a document that
// opens cleanly (no repair, no warning, no optional content), pages whose
// boxes match the drawing engine's, and contents within budgets that keep
// the outcome of hostile pages (deep graphics-state nesting, huge
// contents, huge pictures, drawing work beyond the renderer's limits) as
// it is when they are drawn.
//
// Threads: any one thread per copier (the renderer's only thread).
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "printjobs/PdfDocument.h"

namespace zelvio {

// What the copier accepts of a page; beyond any of them it is drawn.
struct TPdfCopyBudgets {
  // Graphics-state saves ("q") open at once in one content stream, and in
  // all of a page's content streams together.
  int MaxSaveDepth = 256;
  int64_t MaxSavesPerPage = 65536;
  // Decoded bytes of a page's content streams (its forms and patterns
  // included, each counted once), and forms nested in forms.
  size_t MaxContentBytesPerPage = size_t{16} << 20;
  int MaxFormNesting = 16;
  // Pixels of one picture the page shows (drawing decodes it whole).
  uint64_t MaxPicturePixels = 100'000'000;
  // The drawing work of the whole job (operators, each form counted as
  // often as it is shown, each page and copy again): a job beyond it
  // takes long enough to draw that the renderer's time limit and its
  // cancelling keep applying to it as before.
  int64_t MaxOperators = 1'000'000;
};

class TPdfPageCopier {
 public:
  virtual ~TPdfPageCopier() = default;
  virtual int PageCount() = 0;
  // Checks page Index (from 0) and readies its form: false when the page
  // would not print as it is drawn. Drawn: the size the drawing engine
  // gives the page (its crop box with its rotation); Uses: how many times
  // the job shows it (pages of the range, copies), for the work budget;
  // Annotations: whether the job prints annotations (a page that has any
  // is then left to the drawing, which flattens them).
  virtual bool Prepare(int Index, const TPdfPageSize& Drawn, int Uses, bool Annotations) = 0;
  // Adds a sheet of Width x Height points to the document being made,
  // showing prepared page Index: Matrix takes the page's drawing space
  // (points from its top-left corner, y downwards, its rotation applied:
  // as TPdfDocument::RenderPage draws it) to the sheet's space (points
  // from its top-left corner, y downwards); nothing shows outside Clip, a
  // rectangle of that space.
  virtual void AddPage(int Index, double Width, double Height, const cairo_matrix_t& Matrix,
                       const cairo_rectangle_t& Clip) = 0;
  // Writes the document of the sheets added since the last one, in pieces
  // to Out (false stops the writing, which then raises), and starts the
  // next document.
  virtual void WriteDocument(const std::function<bool(const char*, size_t)>& Out) = 0;
};

// Opens the document of Source for copying; nullptr when it cannot be
// copied cleanly (it does not open, needs repair, asks for another
// password, has optional content), which leaves it to the drawing.
std::unique_ptr<TPdfPageCopier> OpenPdfPageCopier(const TPdfSource& Source,
                                                  const TPdfCopyBudgets& Budgets);
// Loads what the copier needs before the renderer's sandbox closes.
void WarmUpPdfPageCopier();

// A printer whose documents can be made of copied pages (the renderer's).
class TPdfCopyTarget {
 public:
  virtual ~TPdfCopyTarget() = default;
  // A copier for Source, or nullptr when this printer copies no pages or
  // the document cannot be copied.
  virtual std::unique_ptr<TPdfPageCopier> OpenPageCopier(const TPdfSource& Source,
                                                         const TPdfCopyBudgets& Budgets) = 0;
  // While on, the documents begun are copied ones: what the canvas draws
  // goes nowhere, and SendCopiedDocument gives each its bytes.
  virtual void SetCopying(bool On) = 0;
  // The open page's sheet in points.
  virtual TPdfPageSize SheetSize() const = 0;
  // Sends what Copier writes (the sheets added to it) as the open copied
  // document's bytes, before EndDoc.
  virtual void SendCopiedDocument(TPdfPageCopier& Copier) = 0;
};

}  // namespace zelvio
