/*
 * Serves the list, the names and the lookup from one constant table, so they cannot disagree.
 */
#include "printers/PaperNames.h"

namespace zelvio {

namespace {

constexpr TBuiltInPaper BuiltInPaperTable[] = {
    {"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}};

}  // namespace

// The view refers to static storage, so it stays valid after the call.
std::span<const TBuiltInPaper> BuiltInPapers() { return BuiltInPaperTable; }

std::vector<std::string> BuiltInPaperNames() {
  std::vector<std::string> Names;
  for (const auto& Paper : BuiltInPaperTable) Names.emplace_back(Paper.Name);
  return Names;
}

const TBuiltInPaper* FindBuiltInPaper(std::string_view Name) {
  // Compares characters, case included: "a4" matches no row.
  for (const auto& Paper : BuiltInPaperTable)
    if (Name == Paper.Name) return &Paper;
  return nullptr;
}

}  // namespace zelvio
