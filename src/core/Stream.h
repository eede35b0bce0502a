#pragma once
// A minimal seekable byte stream, the shape the message and job code reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelvio {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to Count bytes at the current position; returns the bytes read.
  virtual size_t Read(void* Buffer, size_t Count) = 0;
  // Writes Count bytes at the current position; throws on failure.
  virtual void Write(const void* Buffer, size_t Count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size() = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  // Reads exactly Count bytes or throws.
  void ReadBuffer(void* Buffer, size_t Count);
};

// A stream over a file that it owns (opened or created by path). One held by
// a shared_ptr can be kept by a reader beyond the call that lent it (Keep).
class TFileStream : public TStream, public std::enable_shared_from_this<TFileStream> {
 public:
  // fmCreateExclusive fails (EEXIST) when the name already exists, so that
  // two owners never share a file.
  enum class TMode { fmCreate, fmCreateExclusive, fmOpenRead, fmOpenReadWrite };
  TFileStream(const std::string& FileName, TMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  size_t Read(void* Buffer, size_t Count) override;
  void Write(const void* Buffer, size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void Truncate(int64_t NewSize);

  const std::string& FileName() const { return Name; }
  int Handle() const { return Fd; }

  // A share of this stream when it is held by a shared_ptr, else null.
  std::shared_ptr<TFileStream> Keep() { return weak_from_this().lock(); }
  // The file's name is removed when the stream is destroyed.
  void DeleteOnClose() { DeleteName = true; }

 private:
  std::string Name;
  int Fd = -1;
  bool DeleteName = false;
};

// A stream over bytes held in memory (tests and small payloads).
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string Bytes) : Data(std::move(Bytes)) {}
  size_t Read(void* Buffer, size_t Count) override;
  void Write(const void* Buffer, size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(Data.size()); }
  const std::string& Bytes() const { return Data; }

 private:
  std::string Data;
  size_t Pos = 0;
};

}  // namespace zelvio
