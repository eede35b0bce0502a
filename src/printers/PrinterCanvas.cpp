#include "printers/PrinterCanvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>

namespace zelvio {

namespace {

struct TFontDescDeleter {
  void operator()(PangoFontDescription* D) const { pango_font_description_free(D); }
};

// A layout for Font at Dpi on the thread's cairo font map, not tied to any
// cairo context, so that one layout measures and draws every text of a
// document. Metrics are unhinted so that measuring and drawing agree at
// every resolution; the context has no matrix because Pango misplaces
// underline and strike-out on a scaled cairo context otherwise (the drawing
// still follows cairo's transform).
PangoLayout* MakeLayout(const TCanvasFont& Font, int Dpi) {
  PangoContext* PContext = pango_font_map_create_context(pango_cairo_font_map_get_default());
  pango_cairo_context_set_resolution(PContext, Dpi);
  cairo_font_options_t* Options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(Options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(Options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(PContext, Options);
  cairo_font_options_destroy(Options);
  pango_context_set_matrix(PContext, nullptr);
  PangoLayout* Layout = pango_layout_new(PContext);
  g_object_unref(PContext);

  // A family fontconfig does not know falls back to the one it finds closest.
  std::unique_ptr<PangoFontDescription, TFontDescDeleter> Desc(pango_font_description_new());
  pango_font_description_set_family(Desc.get(), Font.Name.empty() ? "Sans" : Font.Name.c_str());
  pango_font_description_set_size(Desc.get(), static_cast<gint>(Font.Size * PANGO_SCALE));
  pango_font_description_set_weight(Desc.get(),
                                    Font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(Desc.get(),
                                   Font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(Layout, Desc.get());

  PangoAttrList* Attrs = pango_attr_list_new();
  if (Font.Underline)
    pango_attr_list_insert(Attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (Font.StrikeOut) pango_attr_list_insert(Attrs, pango_attr_strikethrough_new(TRUE));
  pango_layout_set_attributes(Layout, Attrs);
  pango_attr_list_unref(Attrs);
  return Layout;
}

}  // namespace

struct TPrinterCanvas::TTextLayout {
  TTextLayout(const TCanvasFont& Font, int Dpi)
      : Font(Font), Dpi(Dpi), Pango(MakeLayout(Font, Dpi)) {}
  ~TTextLayout() { g_object_unref(Pango); }
  TTextLayout(const TTextLayout&) = delete;
  TTextLayout& operator=(const TTextLayout&) = delete;
  const TCanvasFont Font;
  const int Dpi;
  PangoLayout* const Pango;
};

TPrinterCanvas::TTextLayout& TPrinterCanvas::LayoutOf(const std::string& Text) {
  // The colour is the cairo source's, not the layout's.
  TCanvasFont Shape = CurrentFont;
  Shape.Color = 0;
  if (!Layout || !(Layout->Font == Shape) || Layout->Dpi != Resolution)
    Layout = std::make_unique<TTextLayout>(Shape, Resolution);
  pango_layout_set_text(Layout->Pango, Text.data(), static_cast<int>(Text.size()));
  return *Layout;
}

TPrinterCanvas::TPrinterCanvas(TPrinter& Printer) : Owner(Printer) {}

TPrinterCanvas::~TPrinterCanvas() = default;

cairo_t* TPrinterCanvas::RequireContext() const {
  if (!Owner.Printing() || Context_ == nullptr) throw EPrinter("Printer is not printing");
  return Context_;
}

cairo_t* TPrinterCanvas::Handle() const { return RequireContext(); }

void TPrinterCanvas::StretchDraw(const TRect& Rect, cairo_surface_t* Picture) {
  const bool Image =
      Picture != nullptr && cairo_surface_get_type(Picture) == CAIRO_SURFACE_TYPE_IMAGE;
  StretchDraw(Rect, Picture, Image ? cairo_image_surface_get_width(Picture) : 0,
              Image ? cairo_image_surface_get_height(Picture) : 0);
}

void TPrinterCanvas::StretchDraw(const TRect& Rect, cairo_surface_t* Picture, int Width,
                                 int Height) {
  cairo_t* Cr = RequireContext();
  if (Picture == nullptr || cairo_surface_get_type(Picture) != CAIRO_SURFACE_TYPE_IMAGE) return;
  int W = cairo_image_surface_get_width(Picture), H = cairo_image_surface_get_height(Picture);
  double RectW = Rect.Right - Rect.Left, RectH = Rect.Bottom - Rect.Top;
  if (W <= 0 || H <= 0 || RectW <= 0 || RectH <= 0) return;
  cairo_save(Cr);
  cairo_rectangle(Cr, Rect.Left, Rect.Top, RectW, RectH);
  cairo_clip(Cr);
  cairo_translate(Cr, Rect.Left, Rect.Top);
  cairo_scale(Cr, RectW / W, RectH / H);
  cairo_set_source_surface(Cr, Picture, 0, 0);
  // Rasterised, the picture's edges fade into transparency when scaled
  // unless the pattern pads them. A PDF page keeps the picture as an image
  // of its own, drawn by the printer: no fading there, and without padding
  // cairo embeds a JPEG's own bytes instead of compressing every pixel again.
  if (cairo_surface_get_type(cairo_get_target(Cr)) != CAIRO_SURFACE_TYPE_PDF)
    cairo_pattern_set_extend(cairo_get_source(Cr), CAIRO_EXTEND_PAD);
  // Enlarged pictures (barcodes, QR codes) keep their sharp edges: each
  // pixel becomes a block. Reductions stay smooth.
  if (RectW >= Width && RectH >= Height)
    cairo_pattern_set_filter(cairo_get_source(Cr), CAIRO_FILTER_NEAREST);
  cairo_paint(Cr);
  cairo_restore(Cr);
}

double TPrinterCanvas::HorizontalScale() const {
  return XResolution > 0 ? static_cast<double>(XResolution) / Resolution : 1.0;
}

TTextSize TPrinterCanvas::TextExtent(const std::string& Text) {
  PangoRectangle Logical;
  pango_layout_get_extents(LayoutOf(Text).Pango, nullptr, &Logical);
  // The layout is made at the vertical resolution; widths follow the
  // horizontal one.
  return {static_cast<int32_t>(std::ceil(Logical.width * HorizontalScale() / PANGO_SCALE)),
          static_cast<int32_t>(PANGO_PIXELS_CEIL(Logical.height))};
}

void TPrinterCanvas::TextOut(int32_t X, int32_t Y, const std::string& Text) {
  cairo_t* Cr = RequireContext();
  PangoLayout* Pango = LayoutOf(Text).Pango;
  cairo_save(Cr);
  cairo_set_source_rgb(Cr, ((CurrentFont.Color >> 16) & 0xFF) / 255.0,
                       ((CurrentFont.Color >> 8) & 0xFF) / 255.0,
                       (CurrentFont.Color & 0xFF) / 255.0);
  cairo_translate(Cr, X, Y);
  cairo_scale(Cr, HorizontalScale(), 1.0);
  cairo_move_to(Cr, 0, 0);
  pango_cairo_show_layout(Cr, Pango);
  cairo_restore(Cr);
}

}  // namespace zelvio
