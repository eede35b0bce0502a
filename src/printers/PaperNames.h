#pragma once
// The papers the program knows by itself: the printer object's papers for a
// printer whose backend lists none (a raw queue, no printer at all), the
// papers the printer lists give such a queue, and the HTML layout's paper
// when the queue gives it none. The one table of their names and sizes; the
// names a queue's own papers are shown by come from the print system
// (FamiliarPaperName, platform/linux/cups/CupsIpp.h).
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvio {

struct TBuiltInPaper {
  const char* Name;   // as shown ("Letter", "A4")
  int Width, Height;  // points, portrait
};

// The built-in papers in their order; the first is the default.
std::span<const TBuiltInPaper> BuiltInPapers();
// Their names, in that order.
std::vector<std::string> BuiltInPaperNames();
// The built-in paper of that exact name; null for any other name.
const TBuiltInPaper* FindBuiltInPaper(std::string_view Name);

}  // namespace zelvio
