#pragma once
// A read-only ZIP archive (libzip) read through a function of the caller's,
// so that the archive is never copied whole into memory: the entries'
// names, their sizes as the archive states them, and their bytes streamed
// in blocks.
//
// Threads: one at a time (the parser's).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct zip;
struct zip_file;

namespace zelvio {

class TZipReader {
 public:
  // Reads up to Count bytes at Pos of the archive; returns the bytes read,
  // 0 at its end; throws when the bytes cannot be read.
  using TReadAt = std::function<size_t(int64_t Pos, void* Buffer, size_t Count)>;

  // Opens the archive of Length bytes; throws std::runtime_error with the
  // reader's error text.
  TZipReader(TReadAt ReadAt, int64_t Length);
  ~TZipReader();
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  int64_t Count() const;
  // Entry I's name; null when it has none.
  const char* Name(uint64_t I) const;
  // What the archive says of entry I; 0 for what it does not say.
  struct TStated {
    uint64_t Size = 0;
    uint64_t Compressed = 0;
  };
  TStated Stated(uint64_t I) const;

  // The bytes of one entry, read in order.
  class TEntry {
   public:
    ~TEntry();
    TEntry(TEntry&& Other) noexcept : File(Other.File) { Other.File = nullptr; }
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;
    TEntry& operator=(TEntry&&) = delete;
    // Up to Count bytes; 0 at the end; throws std::runtime_error with the
    // reader's error text when the entry is damaged.
    size_t Read(void* Buffer, size_t Count);

   private:
    friend class TZipReader;
    explicit TEntry(zip_file* F) : File(F) {}
    zip_file* File;
  };
  // Throws std::runtime_error with the reader's error text.
  TEntry Open(uint64_t I);

 private:
  // What libzip reads through: the caller's function, the position and
  // the source's error state.
  struct TSource;
  std::unique_ptr<TSource> Source;
  zip* Archive = nullptr;
};

}  // namespace zelvio
