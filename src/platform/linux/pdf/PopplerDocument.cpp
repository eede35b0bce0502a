// PDF documents through poppler-glib: opened from memory, pages drawn as
// vectors on the caller's cairo context. The document is read through a
// memory input stream, which poppler reads in place (no copy); opening from
// GBytes directly crashes on encrypted files with a wrong password.
#include <gio/gio.h>
#include <poppler.h>

#include <utility>
#include <vector>

#include "printjobs/PdfDocument.h"

namespace zelvio {

namespace {

int CodeOf(const GError* Error) {
  if (Error == nullptr || Error->domain != POPPLER_ERROR) return pdfUnknown;
  switch (Error->code) {
    case POPPLER_ERROR_ENCRYPTED:
      return pdfPassword;
    case POPPLER_ERROR_DAMAGED:
    case POPPLER_ERROR_INVALID:
      return pdfFormat;
    case POPPLER_ERROR_OPEN_FILE:
      return pdfFile;
    default:
      return pdfUnknown;
  }
}

class TPopplerDocument : public TPdfDocument {
 public:
  TPopplerDocument(std::shared_ptr<const std::string> Bytes, size_t Length,
                   const std::string& Password)
      : Data(std::move(Bytes)), Password(Password) {
    if (Length > Data->size()) Length = Data->size();
    this->Length = Length;
    // poppler reports an empty stream as an I/O failure; it is no PDF.
    if (Length == 0) throw EPdfError(pdfFormat);
    GBytes* View = g_bytes_new_static(Data->data(), Length);
    GInputStream* Stream = g_memory_input_stream_new_from_bytes(View);
    g_bytes_unref(View);
    GError* Error = nullptr;
    Doc = poppler_document_new_from_stream(Stream, static_cast<goffset>(Length), Password.c_str(),
                                           nullptr, &Error);
    g_object_unref(Stream);
    if (Doc == nullptr) {
      const int Code = CodeOf(Error);
      if (Error != nullptr) g_error_free(Error);
      throw EPdfError(Code);
    }
  }
  ~TPopplerDocument() override { Close(); }

  int PageCount() override { return poppler_document_get_n_pages(Open()); }

  TPdfPageSize PageSize(int Index) override {
    PopplerPage* Page = LoadPage(Index);
    TPdfPageSize Size;
    poppler_page_get_size(Page, &Size.Width, &Size.Height);
    g_object_unref(Page);
    return Size;
  }

  void RenderPage(int Index, cairo_t* Context, bool Annotations) override {
    PopplerPage* Page = LoadPage(Index);
    // Without annotations poppler still prints form fields (widget
    // annotations): they are hidden for the drawing and shown again after.
    std::vector<std::pair<PopplerAnnot*, PopplerAnnotFlag>> Hidden;
    GList* Mapping = Annotations ? nullptr : poppler_page_get_annot_mapping(Page);
    for (GList* L = Mapping; L != nullptr; L = L->next) {
      PopplerAnnot* Annot = static_cast<PopplerAnnotMapping*>(L->data)->annot;
      if (poppler_annot_get_annot_type(Annot) != POPPLER_ANNOT_WIDGET) continue;
      const PopplerAnnotFlag Flags = poppler_annot_get_flags(Annot);
      if ((Flags & POPPLER_ANNOT_FLAG_HIDDEN) != 0) continue;
      poppler_annot_set_flags(Annot,
                              static_cast<PopplerAnnotFlag>(Flags | POPPLER_ANNOT_FLAG_HIDDEN));
      Hidden.emplace_back(Annot, Flags);
    }
    poppler_page_render_for_printing_with_options(
        Page, Context, Annotations ? POPPLER_PRINT_ALL : POPPLER_PRINT_DOCUMENT);
    for (const auto& [Annot, Flags] : Hidden) poppler_annot_set_flags(Annot, Flags);
    if (Mapping != nullptr) poppler_page_free_annot_mapping(Mapping);
    g_object_unref(Page);
  }

  void Close() override {
    if (Doc != nullptr) g_object_unref(Doc);
    Doc = nullptr;
  }

  TPdfSource Source() const override { return {Data, Length, Password}; }

 private:
  PopplerDocument* Open() const {
    if (Doc == nullptr) throw EPdfError(std::string("PDF document is not open"));
    return Doc;
  }
  PopplerPage* LoadPage(int Index) {
    PopplerDocument* D = Open();
    PopplerPage* Page = Index >= 0 && Index < poppler_document_get_n_pages(D)
                            ? poppler_document_get_page(D, Index)
                            : nullptr;
    if (Page == nullptr) throw EPdfError(pdfPage);
    return Page;
  }

  std::shared_ptr<const std::string> Data;  // outlives Doc, which reads it in place
  size_t Length = 0;
  std::string Password;
  PopplerDocument* Doc = nullptr;
};

}  // namespace

std::unique_ptr<TPdfDocument> OpenPdfDocument(std::shared_ptr<const std::string> Bytes,
                                              size_t Length, const std::string& Password) {
  return std::make_unique<TPopplerDocument>(std::move(Bytes), Length, Password);
}

}  // namespace zelvio
