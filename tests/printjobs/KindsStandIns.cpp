// Stand-ins, for this branch only, of two functions another branch builds
// (the duplex box and the paper unit conversion): delete this file when
// that branch is merged, so that the tests link against the real ones.
#include <stdexcept>

#include "printjobs/CustomPaperSize.h"
#include "printjobs/DuplexUtil.h"

namespace zelvio {

void TDuplexUtil::ShowDuplexMessage(const std::string&) {
  throw std::logic_error("the duplex box is not built on this branch");
}

void TCustomPaperSize::ConvertTo(TPaperUnit Unit) {
  auto Millimetres = [](double V, TPaperUnit From) {
    return From == puInch ? V * 25.4 : From == puCentimeter ? V * 10 : V;
  };
  auto From = [](double Mm, TPaperUnit To) {
    return To == puInch ? Mm / 25.4 : To == puCentimeter ? Mm / 10 : Mm;
  };
  W = From(Millimetres(W, U), Unit);
  H = From(Millimetres(H, U), Unit);
  U = Unit;
}

}  // namespace zelvio
