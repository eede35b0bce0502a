#pragma once
// Small files that declare huge pictures, written byte by byte: each is a
// valid header (the decoders' own header calls accept it) followed by next
// to no data.
#include <cstdint>
#include <string>

namespace zelvio::test {

inline std::string Be32Bytes(uint32_t V) {
  return {static_cast<char>(V >> 24), static_cast<char>(V >> 16 & 0xFF),
          static_cast<char>(V >> 8 & 0xFF), static_cast<char>(V & 0xFF)};
}

inline std::string Le32Bytes(uint32_t V) {
  return {static_cast<char>(V & 0xFF), static_cast<char>(V >> 8 & 0xFF),
          static_cast<char>(V >> 16 & 0xFF), static_cast<char>(V >> 24)};
}

inline std::string Le16Bytes(uint32_t V) {
  return {static_cast<char>(V & 0xFF), static_cast<char>(V >> 8 & 0xFF)};
}

// 19 bytes: a colour PNM of 30000 x 30000 pixels and no pixel data.
inline std::string HugePpm() { return "P6\n30000 30000\n255\n"; }

// A progressive JPEG header of 65500 x 65500 pixels: start of image, a
// progressive frame of one component, the first DC scan, and end of image.
inline std::string HugeProgressiveJpeg() {
  return std::string("\xFF\xD8", 2) +
         std::string("\xFF\xC2\x00\x0B\x08\xFF\xDC\xFF\xDC\x01\x01\x11\x00", 13) +
         std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10) + std::string(16, '\0') +
         std::string("\xFF\xD9", 2);
}

inline uint32_t Crc32(const std::string& Bytes) {
  uint32_t Crc = 0xFFFFFFFF;
  for (const char C : Bytes) {
    Crc ^= static_cast<unsigned char>(C);
    for (int K = 0; K < 8; ++K) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

// A PNG signature, header chunk of Width x Height, the start of its data
// and an end chunk.
inline std::string HugePng(uint32_t Width = 40000, uint32_t Height = 40000) {
  const std::string Ihdr =
      "IHDR" + Be32Bytes(Width) + Be32Bytes(Height) + std::string("\x08\x06\x00\x00\x00", 5);
  const std::string Idat = std::string("IDAT\x78\x9c", 6);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32Bytes(13) + Ihdr + Be32Bytes(Crc32(Ihdr)) +
         Be32Bytes(2) + Idat + Be32Bytes(Crc32(Idat)) + Be32Bytes(0) + "IEND" +
         Be32Bytes(Crc32("IEND"));
}

// A bitmap information header of 40 bytes: Width x Height, 24 bits.
inline std::string Dib(uint32_t Width, uint32_t Height) {
  return Le32Bytes(40) + Le32Bytes(Width) + Le32Bytes(Height) + Le16Bytes(1) + Le16Bytes(24) +
         std::string(24, '\0');
}

// A BMP of 30000 x 30000 pixels (stored top-down: a negative height).
inline std::string HugeBmp() {
  return "BM" + Le32Bytes(54) + Le32Bytes(0) + Le32Bytes(54) +
         Dib(30000, static_cast<uint32_t>(-30000));
}

// An icon whose directory says 16 x 16 and whose image says 30000 x 60000
// (an icon's bitmap counts its mask in the height).
inline std::string HugeIco() {
  return Le16Bytes(0) + Le16Bytes(1) + Le16Bytes(1) + std::string("\x10\x10\x00\x00", 4) +
         Le16Bytes(1) + Le16Bytes(24) + Le32Bytes(40) + Le32Bytes(22) + Dib(30000, 60000);
}

inline std::string HugeXpm() {
  return "/* XPM */\nstatic char *x[] = {\n\"30000 30000 1 1\",\n\"a c #FF0000\",\n\"aaa\"};\n";
}

}  // namespace zelvio::test
