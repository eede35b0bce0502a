#pragma once
// The budgets of a print job: what one package may hold and what one of its
// documents may ask of the decoders, checked before the work they bound.
// The service reads them from the settings once at start and hands them
// down (THandlerServices::PrintLimits, the parser, the target, the file
// kinds); the defaults below stand when no settings are loaded. Every
// refusal names the limit and its setting.
//
// Threads: a plain value, copied where it is used.
#include <cstdint>

namespace zelvio {

struct TPrintLimits {
  // The printer description of a package, the metadata of a group
  // (setting MaxDescriptionMiB): as large as a text message may be.
  uint64_t MaxDescriptionBytes = uint64_t{16} << 20;
  // Entries of one package's ZIP, and files of all the jobs of one group
  // (setting MaxPackageEntries): well under CUPS's 500 active jobs.
  int32_t MaxPackageEntries = 100;
  // What the files of one package may take on disk once extracted
  // (setting MaxExtractedMiB).
  uint64_t MaxExtractedBytes = uint64_t{1} << 30;
  // How many times the extracted files may outgrow their compressed bytes
  // (setting MaxCompressionRatio); the first RatioFreeBytes of a package
  // are never refused for it, since small files of one colour or one
  // character compress far better than this.
  int32_t MaxCompressionRatio = 100;
  uint64_t RatioFreeBytes = uint64_t{16} << 20;
  // Copies of one file or of a raw job (setting MaxCopies).
  int32_t MaxCopies = 999;
  // Pixels of one picture as its header declares them (setting
  // MaxPictureMegapixels): an A3 page at 600 dpi is 70 megapixels, the
  // largest camera pictures about 100; decoded they take 4 bytes a pixel.
  uint64_t MaxPicturePixels = 100'000'000;
  // Laid-out text: bytes of one word (modes that break lines), of one line
  // of the file, and pages of one document (settings MaxTextWordBytes,
  // MaxTextLineBytes, MaxTextPages).
  uint64_t MaxTextWordBytes = 16 * 1024;
  uint64_t MaxTextLineBytes = 1024 * 1024;
  int32_t MaxTextPages = 1000;
};

}  // namespace zelvio
