// A scanned frame written as a JPEG (libjpeg-turbo) or PNG (libpng) file in
// memory, with its resolution in the file.
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

#include "devices/SaneDevices.h"

namespace zelvio {

namespace {

// Manager has to stay the first member: JpegFail gets a pointer to it alone and casts that back to
// the whole struct.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Text[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's default error_exit, which ends the process. The text is formatted before
// the jump, because EncodeJpeg reads it afterwards.
void JpegFail(j_common_ptr Info) {
  auto* E = reinterpret_cast<TJpegError*>(Info->err);
  Info->err->format_message(Info, E->Text);
  std::longjmp(E->Jump, 1);
}

std::string EncodeJpeg(const TScanFrame& F) {
  jpeg_compress_struct C{};
  TJpegError Error{};
  C.err = jpeg_std_error(&Error.Manager);
  Error.Manager.error_exit = JpegFail;
  unsigned char* Out = nullptr;
  unsigned long OutSize = 0;
  // Errors in the libjpeg calls below land here. C starts zeroed, so destroying it is valid even
  // when jpeg_create_compress itself fails.
  if (setjmp(Error.Jump) != 0) {
    jpeg_destroy_compress(&C);
    std::free(Out);
    throw std::runtime_error(std::string("JPEG encoding failed: ") + Error.Text);
  }
  jpeg_create_compress(&C);
  jpeg_mem_dest(&C, &Out, &OutSize);
  C.image_width = static_cast<JDIMENSION>(F.Width);
  C.image_height = static_cast<JDIMENSION>(F.Height);
  C.input_components = F.Channels;
  C.in_color_space = F.Channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Needs in_color_space set beforehand and resets the density fields, so the resolution is filled
  // in after it.
  jpeg_set_defaults(&C);
  jpeg_set_quality(&C, 90, TRUE);
  C.write_JFIF_header = TRUE;
  C.density_unit = 1;  // dots per inch
  C.X_density = static_cast<UINT16>(std::lround(F.ResolutionX));
  C.Y_density = static_cast<UINT16>(std::lround(F.ResolutionY));
  jpeg_start_compress(&C, TRUE);
  const size_t Stride = static_cast<size_t>(F.Width) * F.Channels;
  while (C.next_scanline < C.image_height) {
    auto* Row =
        reinterpret_cast<JSAMPROW>(const_cast<char*>(F.Pixels.data() + C.next_scanline * Stride));
    jpeg_write_scanlines(&C, &Row, 1);
  }
  jpeg_finish_compress(&C);
  jpeg_destroy_compress(&C);
  // libjpeg leaves the buffer to the caller, and its final address and size are known only after
  // jpeg_finish_compress; hence the copy, then the free.
  std::string File(reinterpret_cast<char*>(Out), OutSize);
  std::free(Out);
  return File;
}

void PngWrite(png_structp Png, png_bytep Data, png_size_t Size) {
  static_cast<std::string*>(png_get_io_ptr(Png))->append(reinterpret_cast<char*>(Data), Size);
}
// Must exist though it does nothing: given a null pointer, libpng would use its own flush, which
// takes the io pointer for a FILE.
void PngFlush(png_structp) {}

std::string EncodePng(const TScanFrame& F) {
  std::string File;
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (Png == nullptr) throw std::runtime_error("PNG encoding failed");
  png_infop Info = png_create_info_struct(Png);
  // With no handlers given, libpng prints its message to stderr and jumps here, so the exception
  // carries only a general text.
  if (Info == nullptr || setjmp(png_jmpbuf(Png)) != 0) {
    png_destroy_write_struct(&Png, &Info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(Png, &File, PngWrite, PngFlush);
  // Scans compress slowly at the default level for little gain.
  png_set_compression_level(Png, 3);
  png_set_IHDR(Png, Info, static_cast<png_uint_32>(F.Width), static_cast<png_uint_32>(F.Height), 8,
               F.Channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // pHYs counts pixels per metre.
  png_set_pHYs(Png, Info, static_cast<png_uint_32>(std::lround(F.ResolutionX / 0.0254)),
               static_cast<png_uint_32>(std::lround(F.ResolutionY / 0.0254)), PNG_RESOLUTION_METER);
  // IHDR and pHYs must be set by now. At 300 dots per inch pHYs holds lround(300 / 0.0254) =
  // 11811.
  png_write_info(Png, Info);
  const size_t Stride = static_cast<size_t>(F.Width) * F.Channels;
  for (int Y = 0; Y < F.Height; ++Y)
    png_write_row(Png, reinterpret_cast<png_const_bytep>(F.Pixels.data() + Y * Stride));
  png_write_end(Png, Info);
  png_destroy_write_struct(&Png, &Info);
  return File;
}

}  // namespace

// Both encoders step through Pixels row by row without checking its size, so it is checked here:
// 100 by 50 with 3 channels needs 15000 bytes, and surplus bytes are ignored.
std::string EncodeScanFrame(const TScanFrame& Frame, bool Png) {
  if (Frame.Width <= 0 || Frame.Height <= 0 ||
      Frame.Pixels.size() < static_cast<size_t>(Frame.Width) * Frame.Height * Frame.Channels)
    throw std::runtime_error("The scanned picture is incomplete");
  return Png ? EncodePng(Frame) : EncodeJpeg(Frame);
}

}  // namespace zelvio
