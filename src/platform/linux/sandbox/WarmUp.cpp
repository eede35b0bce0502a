// What the renderer loads before its sandbox closes: fontconfig and the
// default fonts through Pango, cairo's PDF writer, poppler's global state
// and gdk-pixbuf's loader modules.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <poppler.h>

#include <string>

#include "core/Sandbox.h"

namespace zelvio {

namespace {

// The smallest PDF with one empty page and one line of text.
const char WarmUpPdf[] =
    "%PDF-1.4\n"
    "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 72 72]/Contents 4 0 R"
    "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
    "4 0 obj<</Length 30>>stream\nBT /F1 12 Tf 5 5 Td (Aa) Tj ET\nendstream endobj\n"
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

cairo_status_t Discard(void*, const unsigned char*, unsigned int) { return CAIRO_STATUS_SUCCESS; }

}  // namespace

void WarmUpDrawingLibraries() {
  FcInit();
  cairo_surface_t* Surface = cairo_pdf_surface_create_for_stream(&Discard, nullptr, 72, 72);
  cairo_t* Cr = cairo_create(Surface);

  // Text in the families documents ask for most, so that their fonts and
  // fontconfig's fallbacks are known before the font folders are all that
  // stays readable.
  PangoLayout* Layout = pango_cairo_create_layout(Cr);
  for (const char* Family : {"Sans", "Serif", "Monospace", "Sans Bold", "Sans Italic"}) {
    PangoFontDescription* Desc = pango_font_description_from_string(Family);
    pango_layout_set_font_description(Layout, Desc);
    pango_font_description_free(Desc);
    pango_layout_set_text(Layout, "Aa\xC3\x91\xE4\xB8\xAD", -1);
    pango_cairo_show_layout(Cr, Layout);
  }
  g_object_unref(Layout);

  // poppler's global parameters and its base fonts.
  GBytes* Bytes = g_bytes_new_static(WarmUpPdf, sizeof(WarmUpPdf) - 1);
  GInputStream* Stream = g_memory_input_stream_new_from_bytes(Bytes);
  if (PopplerDocument* Doc = poppler_document_new_from_stream(
          Stream, static_cast<goffset>(sizeof(WarmUpPdf) - 1), nullptr, nullptr, nullptr)) {
    if (PopplerPage* Page = poppler_document_get_page(Doc, 0)) {
      poppler_page_render_for_printing(Page, Cr);
      g_object_unref(Page);
    }
    g_object_unref(Doc);
  }
  g_object_unref(Stream);
  g_bytes_unref(Bytes);
  cairo_show_page(Cr);
  cairo_destroy(Cr);
  cairo_surface_finish(Surface);
  cairo_surface_destroy(Surface);

  // The picture loaders are modules, loaded when first used.
  for (const char* Type : {"bmp", "ico", "xpm", "pnm", "jpeg", "png"}) {
    if (GdkPixbufLoader* Loader = gdk_pixbuf_loader_new_with_type(Type, nullptr)) {
      gdk_pixbuf_loader_close(Loader, nullptr);
      g_object_unref(Loader);
    }
  }
}

}  // namespace zelvio
