// Picture decoding for print jobs: PNG with libpng's simplified interface,
// JPEG with libjpeg-turbo, BMP, ICO, XPM and the PNM family with
// gdk-pixbuf, each into a cairo ARGB32 surface (premultiplied alpha); for a
// PDF page, a JPEG into an eighth-size preview that carries its bytes.
#include "printjobs/Pictures.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/KorUtils.h"
#include "core/ScopeGuard.h"
#include "printjobs/PictureSize.h"

namespace zelvio {

namespace {

constexpr bool LittleEndian = std::endian::native == std::endian::little;

// A surface of the picture's size; throws when cairo cannot make one (a
// side beyond cairo's limit, or no memory).
TPicture NewSurface(int Width, int Height) {
  if (Width <= 0 || Height <= 0) throw std::runtime_error("The picture has no pixels");
  TPicture Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, Width, Height));
  if (cairo_surface_status(Surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("The picture is too large (" + std::to_string(Width) + " x " +
                             std::to_string(Height) + " pixels)");
  cairo_surface_flush(Surface.get());
  return Surface;
}

inline uint8_t Premultiply(uint8_t Value, uint8_t Alpha) {
  return static_cast<uint8_t>((Value * Alpha + 127) / 255);
}

TPicture LoadPng(const std::string& FileName, uint64_t MaxPixels) {
  png_image Image;
  std::memset(&Image, 0, sizeof(Image));
  Image.version = PNG_IMAGE_VERSION;
  // Reads the header only.
  if (png_image_begin_read_from_file(&Image, FileName.c_str()) == 0)
    throw std::runtime_error(Image.message);
  try {
    CheckPictureBudget(Image.width, Image.height, MaxPixels);
  } catch (...) {
    png_image_free(&Image);
    throw;
  }
  // Bytes B, G, R, A in memory are cairo's native 32-bit ARGB on a
  // little-endian machine.
  Image.format = LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  TPicture Surface;
  try {
    Surface = NewSurface(static_cast<int>(Image.width), static_cast<int>(Image.height));
  } catch (...) {
    png_image_free(&Image);
    throw;
  }
  unsigned char* Data = cairo_image_surface_get_data(Surface.get());
  const int Stride = cairo_image_surface_get_stride(Surface.get());
  if (png_image_finish_read(&Image, nullptr, Data, Stride, nullptr) == 0)
    throw std::runtime_error(Image.message);
  const int AlphaAt = LittleEndian ? 3 : 0;
  for (uint32_t Y = 0; Y < Image.height; ++Y) {
    unsigned char* P = Data + static_cast<size_t>(Y) * Stride;
    for (uint32_t X = 0; X < Image.width; ++X, P += 4) {
      const uint8_t A = P[AlphaAt];
      if (A == 255) continue;
      for (int C = 0; C < 4; ++C)
        if (C != AlphaAt) P[C] = Premultiply(P[C], A);
    }
  }
  cairo_surface_mark_dirty(Surface.get());
  return Surface;
}

// libjpeg reports errors through error_exit, which by default ends the
// process: ours keeps the message and jumps back to the decoder.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr Info) {
  auto* Error = reinterpret_cast<TJpegError*>(Info->err);
  Error->Manager.format_message(Info, Error->Message);
  std::longjmp(Error->Jump, 1);
}

void JpegOutputMessage(j_common_ptr) {}  // warnings are not printed

enum TJpegResult { jrDone, jrFailed, jrCmyk };

// The budget's refusal as C text, made in a frame of its own.
void BudgetMessage(char* Out, size_t Size, uint64_t Width, uint64_t Height, uint64_t MaxPixels) {
  try {
    CheckPictureBudget(Width, Height, MaxPixels);
  } catch (const std::runtime_error& E) {
    std::snprintf(Out, Size, "%s", E.what());
  }
}

// Plain C style between setjmp and longjmp: no object with a destructor
// lives in this frame. Surface is allocated here and released by the caller.
// With Preview, a picture that a PDF embeds as its own bytes is decoded at
// an eighth of its size (libjpeg still reads every scan, so a broken file
// fails as it would whole) into an opaque surface; Natural gets the
// picture's own size either way.
TJpegResult DecodeJpeg(const unsigned char* Bytes, size_t Size, uint64_t MaxPixels, bool Preview,
                       cairo_surface_t*& Surface, TPictureSize& Natural, TJpegError& Error) {
  jpeg_decompress_struct Info;
  Info.err = jpeg_std_error(&Error.Manager);
  Error.Manager.error_exit = JpegErrorExit;
  Error.Manager.output_message = JpegOutputMessage;
  Error.Message[0] = '\0';
  if (setjmp(Error.Jump) != 0) {
    jpeg_destroy_decompress(&Info);
    return jrFailed;
  }
  jpeg_create_decompress(&Info);
  // A progressive picture is held whole as coefficients, two bytes per
  // sample: four components of a picture at the budget and the working
  // memory besides. Beyond that libjpeg fails rather than allocates.
  Info.mem->max_memory_to_use = static_cast<long>(
      std::min<uint64_t>(MaxPixels, uint64_t{1} << 40) * 8 + (uint64_t{64} << 20));
  jpeg_mem_src(&Info, Bytes, static_cast<unsigned long>(Size));
  // The header alone gives the size: checked before anything is decoded.
  jpeg_read_header(&Info, TRUE);
  if (uint64_t{Info.image_width} * Info.image_height > MaxPixels) {
    BudgetMessage(Error.Message, sizeof(Error.Message), Info.image_width, Info.image_height,
                  MaxPixels);
    jpeg_destroy_decompress(&Info);
    return jrFailed;
  }
  if (Info.jpeg_color_space == JCS_CMYK || Info.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&Info);
    return jrCmyk;
  }
  Info.out_color_space = LittleEndian ? JCS_EXT_BGRX : JCS_EXT_XRGB;
  // cairo's PDF surface embeds grey, YCbCr and RGB JPEGs of 8 bits as they
  // are; any other is drawn from its pixels, which must then be whole.
  const bool Embedded = Info.data_precision == 8 &&
                        ((Info.num_components == 1 && Info.jpeg_color_space == JCS_GRAYSCALE) ||
                         (Info.num_components == 3 && (Info.jpeg_color_space == JCS_YCbCr ||
                                                       Info.jpeg_color_space == JCS_RGB)));
  Preview = Preview && Embedded;
  if (Preview) {
    Info.scale_num = 1;
    Info.scale_denom = 8;
  }
  Natural = {Info.image_width, Info.image_height};
  jpeg_start_decompress(&Info);
  if (Info.output_width > 32767 || Info.output_height > 32767) {
    std::snprintf(Error.Message, sizeof(Error.Message), "The picture is too large (%u x %u pixels)",
                  Info.output_width, Info.output_height);
    jpeg_destroy_decompress(&Info);
    return jrFailed;
  }
  Surface = cairo_image_surface_create(Preview ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                                       static_cast<int>(Info.output_width),
                                       static_cast<int>(Info.output_height));
  if (cairo_surface_status(Surface) != CAIRO_STATUS_SUCCESS) {
    std::snprintf(Error.Message, sizeof(Error.Message), "Not enough memory for the picture");
    jpeg_destroy_decompress(&Info);
    return jrFailed;
  }
  cairo_surface_flush(Surface);
  unsigned char* Data = cairo_image_surface_get_data(Surface);
  const int Stride = cairo_image_surface_get_stride(Surface);
  while (Info.output_scanline < Info.output_height) {
    JSAMPROW Row = Data + static_cast<size_t>(Info.output_scanline) * Stride;
    jpeg_read_scanlines(&Info, &Row, 1);
  }
  jpeg_finish_decompress(&Info);
  jpeg_destroy_decompress(&Info);
  // libjpeg-turbo fills the X byte with 0xFF: the picture is opaque.
  cairo_surface_mark_dirty(Surface);
  return jrDone;
}

// Reads the header of the JPEG file at its current position: its size, or
// the decoder's error in Error.Message. Plain C style, as DecodeJpeg.
bool ReadJpegSize(std::FILE* File, uint32_t& Width, uint32_t& Height, TJpegError& Error) {
  jpeg_decompress_struct Info;
  Info.err = jpeg_std_error(&Error.Manager);
  Error.Manager.error_exit = JpegErrorExit;
  Error.Manager.output_message = JpegOutputMessage;
  Error.Message[0] = '\0';
  if (setjmp(Error.Jump) != 0) {
    jpeg_destroy_decompress(&Info);
    return false;
  }
  jpeg_create_decompress(&Info);
  jpeg_stdio_src(&Info, File);
  jpeg_read_header(&Info, TRUE);
  Width = Info.image_width;
  Height = Info.image_height;
  jpeg_destroy_decompress(&Info);
  return true;
}

TPicture LoadWithPixbuf(const std::string& FileName, const char* Type, uint64_t MaxPixels);

TPicture LoadJpeg(const std::string& FileName, uint64_t MaxPixels, bool Preview) {
  std::FILE* File = std::fopen(FileName.c_str(), "rbe");
  if (File == nullptr) throw std::runtime_error(std::strerror(errno));
  // The size first, from the header read off the file: a picture beyond the
  // budget is not even read into memory.
  {
    uint32_t Width = 0, Height = 0;
    TJpegError HeaderError;
    if (!ReadJpegSize(File, Width, Height, HeaderError)) {
      std::fclose(File);
      throw std::runtime_error(HeaderError.Message);
    }
    if (uint64_t{Width} * Height > MaxPixels) {
      std::fclose(File);
      CheckPictureBudget(Width, Height, MaxPixels);
    }
    std::rewind(File);
  }
  // The file's bytes stay with the picture: a PDF canvas embeds them as
  // they are instead of compressing the decoded pixels again, which makes a
  // large photograph's page many times cheaper.
  std::string* Bytes = new std::string;
  char Buffer[65536];
  size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof(Buffer), File)) > 0) Bytes->append(Buffer, Got);
  const bool ReadFailed = std::ferror(File) != 0;
  std::fclose(File);
  if (ReadFailed) {
    delete Bytes;
    throw std::runtime_error("Cannot read the picture file");
  }
  cairo_surface_t* Surface = nullptr;
  TPictureSize Natural;
  TJpegError Error;
  const TJpegResult Result = DecodeJpeg(reinterpret_cast<const unsigned char*>(Bytes->data()),
                                        Bytes->size(), MaxPixels, Preview, Surface, Natural, Error);
  TPicture Picture(Surface);
  if (Result != jrDone) {
    delete Bytes;
    if (Result == jrFailed) throw std::runtime_error(Error.Message);
    // libjpeg-turbo cannot turn CMYK into RGB; gdk-pixbuf can.
    return LoadWithPixbuf(FileName, "jpeg", MaxPixels);
  }
  const auto* Data = reinterpret_cast<const unsigned char*>(Bytes->data());
  if (cairo_surface_set_mime_data(
          Picture.get(), CAIRO_MIME_TYPE_JPEG, Data, Bytes->size(),
          [](void* Owned) { delete static_cast<std::string*>(Owned); },
          Bytes) != CAIRO_STATUS_SUCCESS) {
    delete Bytes;
    // A preview without its JPEG would print as its few pixels.
    if (Preview) throw std::runtime_error("Not enough memory for the picture");
  }
  if (static_cast<uint64_t>(cairo_image_surface_get_width(Picture.get())) != Natural.Width ||
      static_cast<uint64_t>(cairo_image_surface_get_height(Picture.get())) != Natural.Height)
    SetPictureSize(Picture.get(), Natural);
  return Picture;
}

struct TGErrorFree {
  void operator()(GError* E) const { g_error_free(E); }
};

TPicture LoadWithPixbuf(const std::string& FileName, const char* Type, uint64_t MaxPixels) {
  // The loaders allocate the whole picture as soon as they read its size:
  // the size its header declares is checked first (the CMYK JPEGs that come
  // here were measured by libjpeg already).
  if (std::strcmp(Type, "jpeg") != 0) {
    std::FILE* Head = std::fopen(FileName.c_str(), "rbe");
    if (Head == nullptr) throw std::runtime_error(std::strerror(errno));
    const int Fd = fileno(Head);
    const auto Size = DeclaredPictureSize(Type, [Fd](uint64_t Offset, void* Buffer, size_t Count) {
      const ssize_t Got = ::pread(Fd, Buffer, Count, static_cast<off_t>(Offset));
      return Got > 0 ? static_cast<size_t>(Got) : size_t{0};
    });
    std::fclose(Head);
    if (!Size) throw std::runtime_error("The picture's size cannot be read from its header");
    CheckPictureBudget(Size->Width, Size->Height, MaxPixels);
  }
  // The loader is chosen by the extension, not by the content, so that a
  // file cannot reach a decoder of a format it does not claim.
  GError* RawError = nullptr;
  GdkPixbufLoader* Loader = gdk_pixbuf_loader_new_with_type(Type, &RawError);
  if (Loader == nullptr) {
    std::unique_ptr<GError, TGErrorFree> Error(RawError);
    throw std::runtime_error(Error ? Error->message : "No decoder for this picture format");
  }
  std::FILE* File = std::fopen(FileName.c_str(), "rbe");
  if (File == nullptr) {
    const int Code = errno;
    gdk_pixbuf_loader_close(Loader, nullptr);
    g_object_unref(Loader);
    throw std::runtime_error(std::strerror(Code));
  }
  bool Ok = true;
  unsigned char Buffer[65536];
  size_t Got;
  while (Ok && (Got = std::fread(Buffer, 1, sizeof(Buffer), File)) > 0)
    Ok = gdk_pixbuf_loader_write(Loader, Buffer, Got, &RawError) != FALSE;
  std::fclose(File);
  // Closing also reports a picture that ended too early.
  if (Ok)
    Ok = gdk_pixbuf_loader_close(Loader, &RawError) != FALSE;
  else
    gdk_pixbuf_loader_close(Loader, nullptr);
  GdkPixbuf* Pixbuf = Ok ? gdk_pixbuf_loader_get_pixbuf(Loader) : nullptr;
  if (Pixbuf != nullptr) g_object_ref(Pixbuf);
  g_object_unref(Loader);
  if (Pixbuf == nullptr) {
    std::unique_ptr<GError, TGErrorFree> Error(RawError);
    throw std::runtime_error(Error ? Error->message : "The picture could not be decoded");
  }
  const TScopeGuard Keep([Pixbuf] { g_object_unref(Pixbuf); });

  const int Width = gdk_pixbuf_get_width(Pixbuf), Height = gdk_pixbuf_get_height(Pixbuf);
  // What the decoder made, whatever the header said.
  CheckPictureBudget(static_cast<uint64_t>(std::max(Width, 0)),
                     static_cast<uint64_t>(std::max(Height, 0)), MaxPixels);
  const int Channels = gdk_pixbuf_get_n_channels(Pixbuf);
  const bool Alpha = gdk_pixbuf_get_has_alpha(Pixbuf) != FALSE;
  if (gdk_pixbuf_get_bits_per_sample(Pixbuf) != 8 || Channels < (Alpha ? 4 : 3))
    throw std::runtime_error("Unsupported picture layout");
  TPicture Surface = NewSurface(Width, Height);
  const guchar* Source = gdk_pixbuf_read_pixels(Pixbuf);
  const int SourceStride = gdk_pixbuf_get_rowstride(Pixbuf);
  unsigned char* Data = cairo_image_surface_get_data(Surface.get());
  const int Stride = cairo_image_surface_get_stride(Surface.get());
  for (int Y = 0; Y < Height; ++Y) {
    const guchar* S = Source + static_cast<size_t>(Y) * SourceStride;
    auto* D = reinterpret_cast<uint32_t*>(Data + static_cast<size_t>(Y) * Stride);
    for (int X = 0; X < Width; ++X, S += Channels) {
      const uint8_t A = Alpha ? S[3] : 255;
      D[X] = (static_cast<uint32_t>(A) << 24) |
             (static_cast<uint32_t>(Premultiply(S[0], A)) << 16) |
             (static_cast<uint32_t>(Premultiply(S[1], A)) << 8) | Premultiply(S[2], A);
    }
  }
  cairo_surface_mark_dirty(Surface.get());
  return Surface;
}

}  // namespace

TPicture LoadPicture(const std::string& FileName, uint64_t MaxPixels, TPictureUse Use) {
  const bool Preview = Use == puPdfPage;
  const std::string Name = std::filesystem::path(FileName).filename().string();
  const auto Dot = Name.rfind('.');
  const std::string Extension = Dot == std::string::npos ? "" : AsciiLower(Name.substr(Dot));
  if (Extension == ".png") return LoadPng(FileName, MaxPixels);
  if (Extension == ".jpg" || Extension == ".jpeg") return LoadJpeg(FileName, MaxPixels, Preview);
  if (Extension == ".bmp") return LoadWithPixbuf(FileName, "bmp", MaxPixels);
  if (Extension == ".ico") return LoadWithPixbuf(FileName, "ico", MaxPixels);
  if (Extension == ".xpm") return LoadWithPixbuf(FileName, "xpm", MaxPixels);
  if (Extension == ".pnm" || Extension == ".pbm" || Extension == ".pgm" || Extension == ".ppm")
    return LoadWithPixbuf(FileName, "pnm", MaxPixels);
  throw std::runtime_error("Unsupported picture format \"" + Extension + "\"");
}

}  // namespace zelvio
