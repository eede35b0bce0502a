#pragma once
// Picture files of print jobs, decoded by the platform layer into cairo
// image surfaces that the printer canvas draws.
//
// Threads: any thread (the print thread loads the pictures it prints).
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>

#include "printjobs/PrintLimits.h"

namespace zelvio {

struct TPictureDeleter {
  void operator()(cairo_surface_t* Surface) const { cairo_surface_destroy(Surface); }
};
using TPicture = std::unique_ptr<cairo_surface_t, TPictureDeleter>;

// Loads a picture file by its extension (any letter case): ".png",
// ".jpg"/".jpeg", ".bmp", ".ico", ".xpm", ".pnm", ".pbm", ".pgm", ".ppm".
// The result is an ARGB32 surface with premultiplied alpha. Throws
// std::runtime_error with the decoder's own error text when the file cannot
// be read or decoded. The size the header declares is held to MaxPixels
// before any decoder allocates for it (a refusal names the setting
// MaxPictureMegapixels), and libjpeg's memory to what such a picture needs.
TPicture LoadPicture(const std::string& FileName,
                     uint64_t MaxPixels = TPrintLimits{}.MaxPicturePixels);

}  // namespace zelvio
