/*
 * Draws the program's pictures with cairo from plain shapes, so no image files are loaded. A tray
 * icon is a coloured rounded square, a white printer and, for two of the states, a small badge in
 * the top right corner, all laid out in a unit square that is scaled to the wanted size. The same
 * drawing serves the tray's PNG files and, enlarged, the about picture, so a change to it shows in
 * both.
 */
#include "app/gtk/Artwork.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <stdexcept>

#include "core/KorUtils.h"

namespace zelvio {

namespace {

struct TColour {
  double R, G, B;
};

// One colour per state: green running, blue receiving, amber waiting.
constexpr TColour StateColours[3] = {{0.16, 0.60, 0.31}, {0.18, 0.47, 0.85}, {0.85, 0.55, 0.07}};

// Adds the outline to the path without painting it; cairo joins the four corner arcs with straight
// edges. The new sub-path prevents a line from an earlier point. For the printer's body the first
// arc's centre is (0.80, 0.43): 0.14 + 0.72 - 0.06 and 0.37 + 0.06.
void RoundedRect(cairo_t* Cr, double X, double Y, double W, double H, double R) {
  cairo_new_sub_path(Cr);
  cairo_arc(Cr, X + W - R, Y + R, R, -M_PI / 2, 0);
  cairo_arc(Cr, X + W - R, Y + H - R, R, 0, M_PI / 2);
  cairo_arc(Cr, X + R, Y + H - R, R, M_PI / 2, M_PI);
  cairo_arc(Cr, X + R, Y + R, R, M_PI, 3 * M_PI / 2);
  cairo_close_path(Cr);
}

// A white printer on the current background colour, in a unit square.
void DrawPrinterGlyph(cairo_t* Cr, const TColour& Back) {
  cairo_set_source_rgb(Cr, 1, 1, 1);
  cairo_rectangle(Cr, 0.31, 0.17, 0.38, 0.24);  // paper going in
  cairo_fill(Cr);
  RoundedRect(Cr, 0.14, 0.37, 0.72, 0.30, 0.06);  // body
  cairo_fill(Cr);
  cairo_set_source_rgb(Cr, Back.R, Back.G, Back.B);
  cairo_rectangle(Cr, 0.26, 0.56, 0.48, 0.05);  // output slot
  cairo_fill(Cr);
  cairo_arc(Cr, 0.75, 0.45, 0.035, 0, 2 * M_PI);  // status light
  cairo_fill(Cr);
  cairo_set_source_rgb(Cr, 1, 1, 1);
  cairo_rectangle(Cr, 0.29, 0.61, 0.42, 0.22);  // printed page
  cairo_fill(Cr);
  cairo_set_source_rgb(Cr, Back.R, Back.G, Back.B);
  cairo_set_line_width(Cr, 0.03);
  for (double Y : {0.68, 0.75}) {
    cairo_move_to(Cr, 0.35, Y);
    cairo_line_to(Cr, 0.65, Y);
  }
  cairo_stroke(Cr);
}

}  // namespace

void DrawTrayIcon(cairo_t* Cr, double Size, int Index) {
  // An index outside 0 to 2 gets the green background and no badge.
  const TColour& Back = StateColours[Index >= 0 && Index < 3 ? Index : 0];
  cairo_save(Cr);
  // From here coordinates and line widths are fractions of Size: at 64 pixels a width of 0.03 is
  // 1.92 pixels.
  cairo_scale(Cr, Size, Size);
  RoundedRect(Cr, 0.04, 0.04, 0.92, 0.92, 0.2);
  cairo_set_source_rgb(Cr, Back.R, Back.G, Back.B);
  cairo_fill(Cr);
  DrawPrinterGlyph(Cr, Back);
  if (Index == tiWaitingForPort) {
    // A small clock face: waiting.
    cairo_set_source_rgb(Cr, 1, 1, 1);
    cairo_arc(Cr, 0.78, 0.22, 0.17, 0, 2 * M_PI);
    cairo_fill(Cr);
    cairo_set_source_rgb(Cr, Back.R, Back.G, Back.B);
    cairo_set_line_width(Cr, 0.04);
    cairo_move_to(Cr, 0.78, 0.12);
    cairo_line_to(Cr, 0.78, 0.22);
    cairo_line_to(Cr, 0.86, 0.26);
    cairo_stroke(Cr);
  } else if (Index == tiReceivingData) {
    // A downward arrow: data arriving.
    cairo_set_source_rgb(Cr, 1, 1, 1);
    cairo_arc(Cr, 0.78, 0.22, 0.17, 0, 2 * M_PI);
    cairo_fill(Cr);
    cairo_set_source_rgb(Cr, Back.R, Back.G, Back.B);
    cairo_move_to(Cr, 0.70, 0.20);
    cairo_line_to(Cr, 0.86, 0.20);
    cairo_line_to(Cr, 0.78, 0.32);
    cairo_close_path(Cr);
    cairo_fill(Cr);
    // The shaft ends at 0.21, a little inside the head that starts at 0.20, so no gap shows
    // between them.
    cairo_rectangle(Cr, 0.755, 0.11, 0.05, 0.10);
    cairo_fill(Cr);
  }
  cairo_restore(Cr);
}

std::array<std::string, 3> WriteTrayIcons(const std::string& Folder) {
  static constexpr const char* Names[3] = {"zelvio-running.png", "zelvio-receiving.png",
                                           "zelvio-waiting.png"};
  ForceDirectories(Folder);
  std::array<std::string, 3> Paths;
  for (int I = 0; I < 3; ++I) {
    constexpr int Size = 64;
    cairo_surface_t* Surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, Size, Size);
    cairo_t* Cr = cairo_create(Surface);
    DrawTrayIcon(Cr, Size, I);
    cairo_destroy(Cr);
    Paths[I] = Folder + "/" + Names[I];
    const cairo_status_t Status = cairo_surface_write_to_png(Surface, Paths[I].c_str());
    // Freed before the status is checked, so the throw leaks no surface; icons written in earlier
    // rounds stay on disk.
    cairo_surface_destroy(Surface);
    if (Status != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error("Cannot write " + Paths[I] + ": " + cairo_status_to_string(Status));
  }
  return Paths;
}

cairo_surface_t* DrawAboutPicture(int Width, int Height) {
  cairo_surface_t* Surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, Width, Height);
  cairo_t* Cr = cairo_create(Surface);
  cairo_pattern_t* Sky = cairo_pattern_create_linear(0, 0, Width, Height);
  cairo_pattern_add_color_stop_rgb(Sky, 0, 0.10, 0.33, 0.45);
  cairo_pattern_add_color_stop_rgb(Sky, 1, 0.13, 0.50, 0.42);
  cairo_set_source(Cr, Sky);
  cairo_paint(Cr);
  cairo_pattern_destroy(Sky);

  // Sizes follow the height: at 200 the icon is 110 wide with 44 to its left, and the text starts
  // at 2 * 44 + 110 = 198.
  const double Icon = Height * 0.55;
  const double Left = Height * 0.22;
  cairo_save(Cr);
  cairo_translate(Cr, Left, (Height - Icon) / 2);
  DrawTrayIcon(Cr, Icon, tiRunning);
  cairo_restore(Cr);

  PangoLayout* Layout = pango_cairo_create_layout(Cr);
  pango_layout_set_markup(
      Layout,
      "<span font='Sans Bold 30' foreground='#ffffff'>Zelvio</span>\n"
      "<span font='Sans 11' foreground='#e4f1ee'>Printers, serial ports and scanners\n"
      "for the web pages you allow</span>",
      -1);
  // The text's height depends on the fonts installed, so it is measured before being centred.
  int TextW = 0, TextH = 0;
  pango_layout_get_pixel_size(Layout, &TextW, &TextH);
  cairo_move_to(Cr, Left * 2 + Icon, (Height - TextH) / 2.0);
  pango_cairo_show_layout(Cr, Layout);
  g_object_unref(Layout);
  cairo_destroy(Cr);
  return Surface;
}

}  // namespace zelvio
