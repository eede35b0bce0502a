#pragma once
// Small PDFs made with cairo for the PDF kind's tests and benchmark: every
// page says "Page <n>" in text and carries a red square one inch from its
// top-left corner; and ".wpdf" job files (the PDF, the options, their length).
#include <cairo-pdf.h>
#include <cairo.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace zelvio::test {

// Page sizes in points.
inline void MakeTestPdf(const std::string& Path,
                        const std::vector<std::pair<double, double>>& Pages, int LinesOfText = 0) {
  cairo_surface_t* S = cairo_pdf_surface_create(Path.c_str(), Pages.at(0).first, Pages[0].second);
  cairo_t* Cr = cairo_create(S);
  for (size_t I = 0; I < Pages.size(); ++I) {
    cairo_pdf_surface_set_size(S, Pages[I].first, Pages[I].second);
    cairo_set_source_rgb(Cr, 1, 0, 0);
    cairo_rectangle(Cr, 72, 72, 72, 72);
    cairo_fill(Cr);
    cairo_set_source_rgb(Cr, 0, 0, 0);
    cairo_select_font_face(Cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(Cr, 14);
    cairo_move_to(Cr, 72, 180);
    cairo_show_text(Cr, ("Page " + std::to_string(I + 1)).c_str());
    cairo_set_font_size(Cr, 9);
    for (int L = 0; L < LinesOfText; ++L) {
      cairo_move_to(Cr, 36, 200 + L * 11);
      cairo_show_text(Cr,
                      "The quick brown fox jumps over the lazy dog; Zelvio prints text as text.");
    }
    cairo_show_page(Cr);
  }
  cairo_destroy(Cr);
  cairo_surface_finish(S);
  cairo_surface_destroy(S);
}

inline std::string FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A ".wpdf" job file's bytes: the document, the JSON options, their length.
inline std::string WpdfBytes(const std::string& Pdf, const nlohmann::json& Options) {
  const std::string Json = Options.dump();
  const auto M = static_cast<uint32_t>(Json.size());
  std::string Out = Pdf + Json;
  for (int Shift = 0; Shift < 32; Shift += 8) Out.push_back(static_cast<char>((M >> Shift) & 0xFF));
  return Out;
}

}  // namespace zelvio::test
