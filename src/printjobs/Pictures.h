#pragma once
// Picture files of print jobs, decoded by the platform layer into cairo
// image surfaces that the printer canvas draws.
//
// Threads: any thread (the print thread loads the pictures it prints).
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>

#include "printjobs/PictureSize.h"
#include "printjobs/PrintLimits.h"

namespace zelvio {

struct TPictureDeleter {
  void operator()(cairo_surface_t* Surface) const { cairo_surface_destroy(Surface); }
};
using TPicture = std::unique_ptr<cairo_surface_t, TPictureDeleter>;

// How a loaded picture is drawn. puPixels: from its pixels, on any canvas.
// puPdfPage: on a page of a PDF, whose canvas embeds a JPEG's own bytes at
// their full resolution and draws nothing from its pixels; a grey, YCbCr
// or RGB JPEG is then decoded at an eighth of its size only (every scan is
// still read, so a broken file fails as it would whole) into an opaque
// preview that carries the JPEG and stands for the whole picture
// (PictureSize gives the picture's size). Any other picture is whole.
enum TPictureUse { puPixels, puPdfPage };

// Loads a picture file by its extension (any letter case): ".png",
// ".jpg"/".jpeg", ".bmp", ".ico", ".xpm", ".pnm", ".pbm", ".pgm", ".ppm".
// The result is an ARGB32 surface with premultiplied alpha (a preview:
// RGB24). Throws std::runtime_error with the decoder's own error text when
// the file cannot be read or decoded. The size the header declares is held
// to MaxPixels before any decoder allocates for it (a refusal names the
// setting MaxPictureMegapixels), and libjpeg's memory to what such a
// picture needs.
TPicture LoadPicture(const std::string& FileName,
                     uint64_t MaxPixels = TPrintLimits{}.MaxPicturePixels,
                     TPictureUse Use = puPixels);

// A loaded picture's own size in pixels: a preview's is its picture's.
TPictureSize PictureSize(cairo_surface_t* Picture);
// Marks Picture as the preview of a picture of Size; throws when cairo
// has no memory for the mark.
void SetPictureSize(cairo_surface_t* Picture, TPictureSize Size);

}  // namespace zelvio
