#include "server/MessageBuffer.h"

#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "core/KorUtils.h"

namespace zelvio {

namespace {

std::shared_ptr<TFileStream> CreateBufferFile() {
  // The name is free when looked up; another connection may take it before
  // it is created, so create exclusively and look again if it was taken.
  for (int Attempt = 0;; ++Attempt) {
    const std::string Name = TempFolder() + GetUniqueTempName();
    try {
      return std::make_shared<TFileStream>(Name, TFileStream::TMode::fmCreateExclusive);
    } catch (const std::system_error& E) {
      if (E.code() != std::errc::file_exists || Attempt >= 100) throw;
    }
  }
}

}  // namespace

TMessageBuffer::~TMessageBuffer() { Unlink(); }

void TMessageBuffer::Append(const char* Bytes, size_t Count) {
  if (Block.capacity() < BlockSize) Block.reserve(BlockSize);
  while (Count > 0) {
    const size_t Take = std::min(Count, BlockSize - Block.size());
    Block.insert(Block.end(), Bytes, Bytes + Take);
    Bytes += Take;
    Count -= Take;
    if (Block.size() == BlockSize) Flush();
  }
}

void TMessageBuffer::Flush() {
  if (Block.empty()) return;
  if (!File) {
    if (Unlinked) throw std::runtime_error("Message buffer used after its connection ended");
    File = CreateBufferFile();
    Name = File->FileName();
  }
  File->Write(Block.data(), Block.size());
  Written += Block.size();
  Block.clear();
}

TStream* TMessageBuffer::Complete() {
  Flush();
  if (Written == 0) return nullptr;
  File->Seek(0, TSeekOrigin::soBeginning);
  return File.get();
}

void TMessageBuffer::Clear() {
  Block.clear();
  Written = 0;
  if (File && File.use_count() > 1) {
    // A handler kept the message: the file is its own now.
    LeaveToKeeper();
    return;
  }
  if (File) {
    File->Seek(0, TSeekOrigin::soBeginning);
    File->Truncate(0);
  }
}

void TMessageBuffer::LeaveToKeeper() {
  File->DeleteOnClose();
  File.reset();
  Name.clear();
}

void TMessageBuffer::Unlink() {
  if (File && File.use_count() > 1) LeaveToKeeper();
  if (Unlinked) return;
  Unlinked = true;
  if (!Name.empty()) ::unlink(Name.c_str());
}

}  // namespace zelvio
