#pragma once
// A custom paper size named "Custom.<width>x<height>[mm|cm|in|pt]" (inches
// without a unit), for paper the printer driver does not list.
#include <string>

namespace zelvio {

enum TPaperUnit { puMillimeter = 0, puCentimeter = 1, puInch = 2, puPoint = 3 };

// Whether Name is a custom paper name.
bool IsCustomPaperName(const std::string& Name);

class TCustomPaperSize {
 public:
  // Throws std::runtime_error("Invalid custom paper format").
  explicit TCustomPaperSize(const std::string& Name);
  TCustomPaperSize(double Width, double Height, TPaperUnit Unit) : W(Width), H(Height), U(Unit) {}

  // Converts width and height to Unit and records it.
  void ConvertTo(TPaperUnit Unit);
  double Width() const { return W; }
  double Height() const { return H; }
  TPaperUnit Unit() const { return U; }
  // In use only when both sides are not 0.
  bool InUse() const { return W != 0 && H != 0; }

 private:
  double W = 0;
  double H = 0;
  TPaperUnit U = puInch;
};

}  // namespace zelvio
