#pragma once
// The size a picture file declares in its header, read before any decoder
// allocates for it, and the pixel budget it is held to. For the formats
// whose decoders allocate the whole picture as soon as they know its size
// (PNM, BMP, ICO, XPM through gdk-pixbuf); PNG and JPEG are measured by
// their own libraries' header calls.
//
// Threads: any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelvio {

struct TPictureSize {
  uint64_t Width = 0, Height = 0;
};

// Reads up to Count bytes at Offset of the file; the bytes read (0 at the end).
using TPictureReadAt = std::function<size_t(uint64_t Offset, void* Buffer, size_t Count)>;

// The declared size of a picture of the given decoder type ("pnm", "bmp",
// "ico", "xpm"): for an icon the largest of its images. nullopt when the
// header cannot be read as one of that type: such a file is refused, so
// that no decoder can read a size this reader did not see.
std::optional<TPictureSize> DeclaredPictureSize(const std::string& Type,
                                                const TPictureReadAt& ReadAt);

// Throws std::runtime_error naming the budget and its setting when a
// picture of Width x Height pixels is more than MaxPixels.
void CheckPictureBudget(uint64_t Width, uint64_t Height, uint64_t MaxPixels);

}  // namespace zelvio
