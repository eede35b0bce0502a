#include "printjobs/PictureSize.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace zelvio {

namespace {

// How much of a file the text headers (PNM, XPM) may take before their size.
constexpr size_t TextHeaderBytes = 64 * 1024;
// Images of an icon looked at; gdk-pixbuf's loader reads no more either way.
constexpr size_t MaxIconImages = 1024;

std::string ReadHead(const TPictureReadAt& ReadAt, uint64_t Offset, size_t Count) {
  std::string Bytes(Count, '\0');
  size_t Done = 0;
  while (Done < Count) {
    const size_t Got = ReadAt(Offset + Done, Bytes.data() + Done, Count - Done);
    if (Got == 0) break;
    Done += Got;
  }
  Bytes.resize(Done);
  return Bytes;
}

uint32_t Le16(const std::string& B, size_t At) {
  return static_cast<uint32_t>(static_cast<unsigned char>(B[At])) |
         static_cast<uint32_t>(static_cast<unsigned char>(B[At + 1])) << 8;
}

uint32_t Le32(const std::string& B, size_t At) { return Le16(B, At) | Le16(B, At + 2) << 16; }

uint32_t Be32(const std::string& B, size_t At) {
  uint32_t V = 0;
  for (size_t I = 0; I < 4; ++I) V = V << 8 | static_cast<unsigned char>(B[At + I]);
  return V;
}

uint64_t Magnitude(int32_t V) { return V < 0 ? uint64_t{0} - static_cast<int64_t>(V) : V; }

// A decimal number of at most 18 digits at Pos; Pos moves past it.
std::optional<uint64_t> Number(std::string_view Text, size_t& Pos) {
  const size_t Start = Pos;
  uint64_t Value = 0;
  while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9' && Pos - Start < 18)
    Value = Value * 10 + static_cast<uint64_t>(Text[Pos++] - '0');
  if (Pos == Start || (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9'))
    return std::nullopt;
  return Value;
}

// PNM: "P1" to "P6", then width and height as decimal numbers, separated by
// white space and "#" comments that run to the end of their line.
std::optional<TPictureSize> PnmSize(const TPictureReadAt& ReadAt) {
  const std::string Head = ReadHead(ReadAt, 0, TextHeaderBytes);
  if (Head.size() < 2 || Head[0] != 'P' || Head[1] < '1' || Head[1] > '6') return std::nullopt;
  size_t Pos = 2;
  const auto SkipBlanks = [&] {
    while (Pos < Head.size()) {
      const char C = Head[Pos];
      if (C == '#') {
        while (Pos < Head.size() && Head[Pos] != '\n' && Head[Pos] != '\r') ++Pos;
      } else if (C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\v' || C == '\f') {
        ++Pos;
      } else {
        break;
      }
    }
  };
  SkipBlanks();
  const auto Width = Number(Head, Pos);
  if (!Width) return std::nullopt;
  SkipBlanks();
  const auto Height = Number(Head, Pos);
  if (!Height) return std::nullopt;
  return TPictureSize{*Width, *Height};
}

// The size in a bitmap information header at Offset (a BMP's after its
// 14-byte file header, an icon image's at its start): 16-bit sides in the
// old 12-byte header, 32-bit signed sides in every later one.
std::optional<TPictureSize> DibSize(const TPictureReadAt& ReadAt, uint64_t Offset) {
  const std::string H = ReadHead(ReadAt, Offset, 16);
  if (H.size() < 4) return std::nullopt;
  const uint32_t HeaderSize = Le32(H, 0);
  if (HeaderSize == 12 && H.size() >= 8) return TPictureSize{Le16(H, 4), Le16(H, 6)};
  if (HeaderSize >= 16 && H.size() >= 12)
    return TPictureSize{Magnitude(static_cast<int32_t>(Le32(H, 4))),
                        Magnitude(static_cast<int32_t>(Le32(H, 8)))};
  return std::nullopt;
}

std::optional<TPictureSize> BmpSize(const TPictureReadAt& ReadAt) {
  const std::string Head = ReadHead(ReadAt, 0, 2);
  if (Head != "BM") return std::nullopt;
  return DibSize(ReadAt, 14);
}

// An icon: a directory of images, each a bitmap information header or a
// PNG; the largest declared image counts. The directory's own one-byte
// sides are not trusted: the image's header is what a decoder reads.
std::optional<TPictureSize> IcoSize(const TPictureReadAt& ReadAt) {
  const std::string Head = ReadHead(ReadAt, 0, 6);
  if (Head.size() < 6 || Le16(Head, 0) != 0 || (Le16(Head, 2) != 1 && Le16(Head, 2) != 2))
    return std::nullopt;
  const size_t Count = std::min<size_t>(Le16(Head, 4), MaxIconImages);
  if (Count == 0) return std::nullopt;
  const std::string Directory = ReadHead(ReadAt, 6, Count * 16);
  std::optional<TPictureSize> Largest;
  for (size_t I = 0; I + 16 <= Directory.size(); I += 16) {
    const uint32_t Offset = Le32(Directory, I + 12);
    std::optional<TPictureSize> Size;
    const std::string Start = ReadHead(ReadAt, Offset, 24);
    if (Start.size() >= 24 && Start.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
      Size = TPictureSize{Be32(Start, 16), Be32(Start, 20)};
    else
      Size = DibSize(ReadAt, Offset);
    if (Size && (!Largest || Size->Width * Size->Height > Largest->Width * Largest->Height))
      Largest = Size;
  }
  return Largest;
}

// XPM: the first string of the file holds width, height, colours and
// characters per pixel.
std::optional<TPictureSize> XpmSize(const TPictureReadAt& ReadAt) {
  const std::string Head = ReadHead(ReadAt, 0, TextHeaderBytes);
  const size_t Open = Head.find('"');
  if (Open == std::string::npos) return std::nullopt;
  const size_t Close = Head.find('"', Open + 1);
  if (Close == std::string::npos) return std::nullopt;
  const std::string_view Values = std::string_view(Head).substr(Open + 1, Close - Open - 1);
  size_t Pos = 0;
  const auto SkipBlanks = [&] {
    while (Pos < Values.size() && (Values[Pos] == ' ' || Values[Pos] == '\t')) ++Pos;
  };
  SkipBlanks();
  const auto Width = Number(Values, Pos);
  if (!Width) return std::nullopt;
  SkipBlanks();
  const auto Height = Number(Values, Pos);
  if (!Height) return std::nullopt;
  return TPictureSize{*Width, *Height};
}

}  // namespace

std::optional<TPictureSize> DeclaredPictureSize(const std::string& Type,
                                                const TPictureReadAt& ReadAt) {
  if (Type == "pnm") return PnmSize(ReadAt);
  if (Type == "bmp") return BmpSize(ReadAt);
  if (Type == "ico") return IcoSize(ReadAt);
  if (Type == "xpm") return XpmSize(ReadAt);
  return std::nullopt;
}

void CheckPictureBudget(uint64_t Width, uint64_t Height, uint64_t MaxPixels) {
  // Sides of up to 32 bits each: the product cannot overflow.
  Width = std::min<uint64_t>(Width, UINT32_MAX);
  Height = std::min<uint64_t>(Height, UINT32_MAX);
  if (Width * Height <= MaxPixels) return;
  const uint64_t Mega = MaxPixels / 1'000'000;
  throw std::runtime_error(
      "The picture is " + std::to_string(Width) + " x " + std::to_string(Height) +
      " pixels, more than " +
      (Mega > 0 ? std::to_string(Mega) + " megapixels" : std::to_string(MaxPixels) + " pixels") +
      " (setting MaxPictureMegapixels)");
}

}  // namespace zelvio
