/*
 * Attaches a picture's full size to its cairo surface, so that a reduced preview still answers
 * with the size of the picture it stands for; a surface without the mark answers with its own
 * pixel size.
 */
#include "printjobs/Pictures.h"

#include <algorithm>
#include <stdexcept>

namespace zelvio {

namespace {
// A preview's user data: the size of the picture it stands for.
const cairo_user_data_key_t NaturalSizeKey{};
}  // namespace

TPictureSize PictureSize(cairo_surface_t* Picture) {
  if (const auto* Natural =
          static_cast<const TPictureSize*>(cairo_surface_get_user_data(Picture, &NaturalSizeKey)))
    return *Natural;
  return {static_cast<uint64_t>(std::max(cairo_image_surface_get_width(Picture), 0)),
          static_cast<uint64_t>(std::max(cairo_image_surface_get_height(Picture), 0))};
}

void SetPictureSize(cairo_surface_t* Picture, TPictureSize Size) {
  auto* Owned = new TPictureSize(Size);
  if (cairo_surface_set_user_data(Picture, &NaturalSizeKey, Owned, [](void* Data) {
        delete static_cast<TPictureSize*>(Data);
      }) != CAIRO_STATUS_SUCCESS) {
    // Cairo runs the deleter only for data it has accepted, so a refused copy is freed here.
    delete Owned;
    throw std::runtime_error("Not enough memory for the picture");
  }
}

}  // namespace zelvio
