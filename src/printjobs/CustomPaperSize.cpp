/*
 * Parses custom paper names and converts their sizes between units. One regular expression serves
 * both the name test and the constructor, so the two agree on the syntax; the constructor then
 * turns the matched digits into numbers.
 */
#include "printjobs/CustomPaperSize.h"

#include <charconv>
#include <regex>
#include <stdexcept>

namespace zelvio {

namespace {

const std::regex& CustomPaperExpression() {
  static const std::regex Expression(
      R"(^Custom\.([0-9]+(\.[0-9]+)?)x([0-9]+(\.[0-9]+)?)(mm|cm|in|pt)?$)");
  return Expression;
}

// A decimal number with "." whatever the locale.
double Decimal(const std::string& Text) {
  double Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // Digits that match the pattern can still be too large for a double; they are refused here.
  if (Error != std::errc() || End != Text.data() + Text.size())
    throw std::runtime_error("Invalid custom paper format");
  return Value;
}

double MillimetresPer(TPaperUnit Unit) {
  switch (Unit) {
    case puMillimeter:
      return 1.0;
    case puCentimeter:
      return 10.0;
    case puPoint:
      return 25.4 / 72.0;
    case puInch:
      break;
  }
  return 25.4;
}

}  // namespace

bool IsCustomPaperName(const std::string& Name) {
  return std::regex_match(Name, CustomPaperExpression());
}

TCustomPaperSize::TCustomPaperSize(const std::string& Name) {
  std::smatch Match;
  if (!std::regex_match(Name, Match, CustomPaperExpression()))
    throw std::runtime_error("Invalid custom paper format");
  // Groups 2 and 4 are the optional fractions: "Custom.10.5x20cm" gives 10.5, 20 and "cm". An
  // absent unit yields an empty string and falls through to inches.
  W = Decimal(Match[1].str());
  H = Decimal(Match[3].str());
  const std::string Unit = Match[5].str();
  U = Unit == "mm" ? puMillimeter : Unit == "cm" ? puCentimeter : Unit == "pt" ? puPoint : puInch;
}

void TCustomPaperSize::ConvertTo(TPaperUnit Unit) {
  if (Unit == U) return;
  // Goes through millimetres: 2 inches to points is 2 * 25.4 / (25.4 / 72) = 144. Needs the old U,
  // which is replaced last.
  const double Factor = MillimetresPer(U) / MillimetresPer(Unit);
  W *= Factor;
  H *= Factor;
  U = Unit;
}

}  // namespace zelvio
