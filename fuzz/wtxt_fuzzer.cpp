// libFuzzer entry for laid-out text files: the lines and the header are read
// as a print would read them, and the text is laid out on a stand-in
// surface whose widths come from the bytes (the first byte sets the width of
// a space, 0 included). Refusals are std::runtime_error; a layout that
// draws outside its rules aborts, and one that never ends times out.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "printjobs/FileWTXT.h"

namespace {

class TFuzzSurface : public zelvio::TWTXTSurface {
 public:
  TFuzzSurface(int32_t Space, const zelvio::TWTXTArea& Area, int32_t LineHeight)
      : Space(Space), Area(Area), LineHeight(LineHeight) {}
  int32_t TextWidth(const std::string& Text) override {
    int32_t W = 0;
    for (const char C : Text) W += C == ' ' ? Space : 1 + static_cast<unsigned char>(C) % 13;
    return W;
  }
  void TextOut(int32_t /*X*/, int32_t Y, const std::string& Text) override {
    // Lines start at the top of a page or below the one before, and stay
    // above the bottom unless a page holds only them; nothing empty is drawn.
    if (Text.empty() || Y < Area.Top) std::abort();
    if (Y > Area.Top && int64_t{Y} + LineHeight > Area.Bottom()) std::abort();
    if (Y < LastY) std::abort();
    LastY = Y;
  }
  void NewPage() override { LastY = Area.Top; }

 private:
  int32_t Space;
  zelvio::TWTXTArea Area;
  int32_t LineHeight;
  int32_t LastY = INT32_MIN;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const int32_t Space = Data[0] % 8;
  const std::string_view Bytes(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const auto Lines = zelvio::ReadWTXTLines(Bytes);
  if (Lines.empty()) return 0;
  try {
    const zelvio::TWTXTHeader Header = zelvio::ReadWTXTHeader(Lines[0]);
    // A small page keeps the layout quick: 300 dpi, 400 by 600 pixels.
    zelvio::TWTXTArea Area = zelvio::WTXTTextArea(Header, 300, 400, 600, nullptr);
    if (Area.Width > 4000 || Area.Height > 4000 || Area.Height < -4000) return 0;
    const int32_t LineHeight = 1 + static_cast<int32_t>(Header.Font.Size) % 50;
    TFuzzSurface Surface(Space, Area, LineHeight);
    zelvio::LayOutWTXT(std::span(Lines).subspan(1), Header.Mode, Area, LineHeight, Surface);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
