/*
 * Implements the byte streams, one over a file descriptor and one over a string in memory. Read,
 * Write and Seek of a stream share a single position: the kernel keeps it for a file, Pos keeps it
 * for memory. Read may return fewer bytes than asked, and ReadBuffer turns such a short count into
 * an exception.
 */
#include "core/Stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zelvio {

void TStream::ReadBuffer(void* Buffer, size_t Count) {
  if (Read(Buffer, Count) != Count) throw std::runtime_error("Stream read error");
}

TFileStream::TFileStream(const std::string& FileName, TMode Mode) : Name(FileName) {
  int Flags = O_CLOEXEC;
  switch (Mode) {
    case TMode::fmCreate:
      Flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case TMode::fmCreateExclusive:
      Flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case TMode::fmOpenRead:
      Flags |= O_RDONLY;
      break;
    case TMode::fmOpenReadWrite:
      Flags |= O_RDWR;
      break;
  }
  // The mode 0600 matters only when the call creates the file, which then is open to its owner
  // alone.
  Fd = ::open(FileName.c_str(), Flags, 0600);
  if (Fd < 0) {
    // Saved first, because building the message allocates memory and may change errno.
    const int Err = errno;
    throw std::system_error(Err, std::generic_category(), "Cannot open file \"" + FileName + "\"");
  }
}

TFileStream::~TFileStream() {
  if (Fd >= 0) ::close(Fd);
  if (DeleteName) ::unlink(Name.c_str());
}

size_t TFileStream::Read(void* Buffer, size_t Count) {
  size_t Done = 0;
  // One read may deliver less than asked, so the loop goes on until Count is reached or nothing
  // more comes. Asked for 10 bytes, a pipe that gives 4 and then 6 moves Done to 4 and 10.
  while (Done < Count) {
    const ssize_t N = ::read(Fd, static_cast<char*>(Buffer) + Done, Count - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  return Done;
}

void TFileStream::Write(const void* Buffer, size_t Count) {
  size_t Done = 0;
  while (Done < Count) {
    const ssize_t N = ::write(Fd, static_cast<const char*>(Buffer) + Done, Count - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) throw std::system_error(errno, std::generic_category(), "Stream write error");
    Done += static_cast<size_t>(N);
  }
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  const off_t R = ::lseek(Fd, static_cast<off_t>(Offset), Whence);
  if (R < 0) throw std::system_error(errno, std::generic_category(), "Stream seek error");
  return R;
}

int64_t TFileStream::Size() {
  // The size is found by moving to the end, so the old position is put back for the next Read or
  // Write.
  const off_t Here = ::lseek(Fd, 0, SEEK_CUR);
  const off_t End = ::lseek(Fd, 0, SEEK_END);
  ::lseek(Fd, Here, SEEK_SET);
  return End;
}

void TFileStream::Truncate(int64_t NewSize) {
  if (::ftruncate(Fd, static_cast<off_t>(NewSize)) != 0)
    throw std::system_error(errno, std::generic_category(), "Stream truncate error");
}

size_t TMemoryStream::Read(void* Buffer, size_t Count) {
  // The position is compared first because the unsigned subtraction would wrap past the end. With
  // 10 bytes and Pos 8, asking for 5 gives 2; with Pos 12 it gives 0.
  const size_t N = Pos >= Data.size() ? 0 : std::min(Count, Data.size() - Pos);
  std::memcpy(Buffer, Data.data() + Pos, N);
  Pos += N;
  return N;
}

void TMemoryStream::Write(const void* Buffer, size_t Count) {
  // Writing after a seek past the end fills the gap with zero bytes: 4 bytes, Pos 6 and Count 2
  // give 8 bytes.
  if (Pos + Count > Data.size()) Data.resize(Pos + Count);
  std::memcpy(Data.data() + Pos, Buffer, Count);
  Pos += Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t Base = Origin == TSeekOrigin::soBeginning ? 0
                       : Origin == TSeekOrigin::soCurrent ? static_cast<int64_t>(Pos)
                                                          : static_cast<int64_t>(Data.size());
  const int64_t Target = Base + Offset;
  // Thrown before Pos changes, so a failed seek leaves the position as it was.
  if (Target < 0) throw std::runtime_error("Stream seek error");
  Pos = static_cast<size_t>(Target);
  return Target;
}

}  // namespace zelvio
