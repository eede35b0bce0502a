/*
 * Opens a ZIP archive through libzip without a file of its own: libzip sends commands to
 * TSource::Callback, which answers them from the caller's ReadAt function, the known length and a
 * current position. The constructor connects the two, and Open hands out entries whose reads run
 * through the same source. The TSource therefore has to outlive the archive, and the reader its
 * entries. Failures inside the callback are kept in TSource's error state, where libzip fetches
 * them.
 */
#include "printjobs/ZipReader.h"

#include <zip.h>

#include <cerrno>
#include <stdexcept>

namespace zelvio {

struct TZipReader::TSource {
  TReadAt ReadAt;
  int64_t Length = 0;
  int64_t Position = 0;
  zip_error_t Error{};

  // Not copyable, because libzip holds this object's raw address as the callback state.
  TSource(TReadAt R, int64_t L) : ReadAt(std::move(R)), Length(L) { zip_error_init(&Error); }
  ~TSource() { zip_error_fini(&Error); }
  TSource(const TSource&) = delete;
  TSource& operator=(const TSource&) = delete;

  static zip_int64_t Callback(void* State, void* Data, zip_uint64_t Length, zip_source_cmd_t Cmd) {
    auto& Self = *static_cast<TSource*>(State);
    switch (Cmd) {
      case ZIP_SOURCE_OPEN:
        // Each opening starts again at the first byte.
        Self.Position = 0;
        return 0;
      case ZIP_SOURCE_READ:
        try {
          const size_t N = Self.ReadAt(Self.Position, Data, static_cast<size_t>(Length));
          // Advances by what was really read, which may be less than asked; 0 tells libzip that
          // the end is reached.
          Self.Position += static_cast<int64_t>(N);
          return static_cast<zip_int64_t>(N);
        } catch (const std::exception&) {
          // The exception becomes an error code, since it must not unwind through libzip's C code.
          zip_error_set(&Self.Error, ZIP_ER_READ, EIO);
          return -1;
        }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* St = static_cast<zip_stat_t*>(Data);
        zip_stat_init(St);
        St->size = static_cast<zip_uint64_t>(Self.Length);
        // Only fields flagged as valid are used by libzip; the size is the one thing known here.
        St->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&Self.Error, Data, Length);
      case ZIP_SOURCE_FREE:
        return 0;  // the reader owns its state
      case ZIP_SOURCE_SEEK: {
        // Resolves the offset against start, position or end, and refuses a target outside the
        // archive: with Length 1000, an offset of -22 from the end gives 978.
        const zip_int64_t To = zip_source_seek_compute_offset(
            static_cast<zip_uint64_t>(Self.Position), static_cast<zip_uint64_t>(Self.Length), Data,
            Length, &Self.Error);
        if (To < 0) return -1;
        Self.Position = To;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return Self.Position;
      case ZIP_SOURCE_SUPPORTS:
        // The list must end with -1. Seek and tell let libzip jump to the directory at the
        // archive's end; no write command is offered.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&Self.Error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

TZipReader::TZipReader(TReadAt ReadAt, int64_t Length)
    : Source(std::make_unique<TSource>(std::move(ReadAt), Length)) {
  zip_error_t Err;
  zip_error_init(&Err);
  zip_source_t* From = zip_source_function_create(&TSource::Callback, Source.get(), &Err);
  if (From == nullptr) {
    const std::string Text = zip_error_strerror(&Err);
    zip_error_fini(&Err);
    throw std::runtime_error(Text);
  }
  Archive = zip_open_from_source(From, ZIP_RDONLY, &Err);
  if (Archive == nullptr) {
    // A failed open leaves the source with the caller. Freeing it calls Callback once more, while
    // the TSource still exists.
    zip_source_free(From);
    // Copied before zip_error_fini, which releases the text.
    const std::string Text = zip_error_strerror(&Err);
    zip_error_fini(&Err);
    throw std::runtime_error(Text);
  }
  zip_error_fini(&Err);
}

TZipReader::~TZipReader() {
  // Runs before the members are destroyed, so the callback still finds its TSource.
  if (Archive != nullptr) zip_discard(Archive);  // read-only: nothing to write back
}

int64_t TZipReader::Count() const { return zip_get_num_entries(Archive, 0); }

const char* TZipReader::Name(uint64_t I) const { return zip_get_name(Archive, I, 0); }

TZipReader::TStated TZipReader::Stated(uint64_t I) const {
  TStated Result;
  zip_stat_t St;
  zip_stat_init(&St);
  if (zip_stat_index(Archive, I, 0, &St) == 0) {
    // A size counts only when its flag is set; otherwise, or for an index that does not exist, it
    // stays 0.
    if ((St.valid & ZIP_STAT_SIZE) != 0) Result.Size = St.size;
    if ((St.valid & ZIP_STAT_COMP_SIZE) != 0) Result.Compressed = St.comp_size;
  }
  return Result;
}

TZipReader::TEntry TZipReader::Open(uint64_t I) {
  zip_file_t* File = zip_fopen_index(Archive, I, 0);
  if (File == nullptr) throw std::runtime_error(zip_strerror(Archive));
  return TEntry(File);
}

TZipReader::TEntry::~TEntry() {
  // Null after a move, so the handle is closed once, by the last holder.
  if (File != nullptr) zip_fclose(File);
}

size_t TZipReader::TEntry::Read(void* Buffer, size_t Count) {
  const zip_int64_t Got = zip_fread(File, Buffer, Count);
  // Damage may show only after earlier blocks were returned, so a caller has to read to the end
  // before relying on them.
  if (Got < 0) throw std::runtime_error(zip_file_strerror(File));
  return static_cast<size_t>(Got);
}

}  // namespace zelvio
