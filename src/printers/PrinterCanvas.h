#pragma once
// The drawing surface of a printer document: cairo with Pango for text.
// Coordinates are device pixels of the printer's resolution with (0, 0) at
// the top-left of the printable area; the backend sets that transform on the
// cairo context it hands over for each page. The print thread only, which
// owns the printer object.
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>

#include "printers/KorPrinters.h"

namespace zelvio {

struct TCanvasFont {
  std::string Name = "Sans";
  double Size = 10;  // points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  uint32_t Color = 0x000000;  // 0xRRGGBB
  bool operator==(const TCanvasFont&) const = default;
};

struct TTextSize {
  int32_t Width = 0;
  int32_t Height = 0;
};

class TPrinterCanvas {
 public:
  explicit TPrinterCanvas(TPrinter& Owner);
  virtual ~TPrinterCanvas();
  TPrinterCanvas(const TPrinterCanvas&) = delete;
  TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

  TPrinter& Printer() const { return Owner; }

  // The cairo context of the current page (to render PDF pages onto);
  // raises "Printer is not printing" while no document is open.
  cairo_t* Handle() const;

  // Draws a picture (a cairo surface) stretched into Rect.
  void StretchDraw(const TRect& Rect, cairo_surface_t* Picture);
  // The same for a surface that stands for a picture of Width x Height
  // pixels (a smaller preview of a JPEG that a PDF page embeds whole): the
  // picture's own size chooses how it is scaled.
  void StretchDraw(const TRect& Rect, cairo_surface_t* Picture, int Width, int Height);

  const TCanvasFont& Font() const { return CurrentFont; }
  void SetFont(const TCanvasFont& Font) { CurrentFont = Font; }

  // Width and height of a text in device pixels with the current font at the
  // font resolution; works with or without an open document.
  TTextSize TextExtent(const std::string& Text);
  int32_t TextWidth(const std::string& Text) { return TextExtent(Text).Width; }
  int32_t TextHeight(const std::string& Text) { return TextExtent(Text).Height; }
  // Draws a text (UTF-8) whose top-left corner is at (X, Y).
  void TextOut(int32_t X, int32_t Y, const std::string& Text);

  int FontResolution() const { return Resolution; }
  void SetFontResolution(int Dpi) { Resolution = Dpi > 0 ? Dpi : 72; }
  // The horizontal resolution when it differs from the font resolution
  // (0: the same), so that text is not stretched sideways.
  void SetFontXResolution(int Dpi) { XResolution = Dpi > 0 ? Dpi : 0; }

  // Used by the printer object and its backend.
  void SetDrawingHandle(cairo_t* Context) { Context_ = Context; }
  cairo_t* DrawingHandle() const { return Context_; }
  void Refresh() {}
  int32_t PageNumber() const { return PageCount; }
  void SetPageNumber(int32_t Value) { PageCount = Value; }
  virtual void NewPage() { ++PageCount; }
  virtual void EndPage() {}
  virtual void EndDoc() {}

 private:
  cairo_t* RequireContext() const;
  double HorizontalScale() const;
  // One Pango layout for the current font and resolution, reused for every
  // text measured or drawn while they stay the same.
  struct TTextLayout;
  TTextLayout& LayoutOf(const std::string& Text);
  std::unique_ptr<TTextLayout> Layout;
  TPrinter& Owner;
  cairo_t* Context_ = nullptr;
  int32_t PageCount = 0;
  int Resolution = 72;
  int XResolution = 0;
  TCanvasFont CurrentFont;
};

}  // namespace zelvio
