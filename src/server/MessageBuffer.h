#pragma once
// The file that collects the fragments of one binary message: created in the
// service's private temporary folder at the first bytes of the connection's
// first binary message (never at accept), written in 64 KiB blocks, emptied
// after each message and deleted with the connection. A message handler may
// keep the file of its message (TFileStream::Keep): the buffer then leaves
// it to that handler, which deletes it when done, and starts a new file with
// the next message.
#include <memory>
#include <string>
#include <vector>

#include "core/Stream.h"

namespace zelvio {

class TMessageBuffer {
 public:
  static constexpr size_t BlockSize = 64 * 1024;

  TMessageBuffer() = default;
  ~TMessageBuffer();  // deletes the file
  TMessageBuffer(const TMessageBuffer&) = delete;
  TMessageBuffer& operator=(const TMessageBuffer&) = delete;

  // Appends bytes; the file is created by the first call and written a full
  // block at a time. Throws std::runtime_error / std::system_error.
  void Append(const char* Bytes, size_t Count);
  // Writes what is left of the last block; the stream then covers the whole
  // message, positioned at 0. Null when the message had no bytes.
  TStream* Complete();
  // Empties the file for the next message (kept for the connection's life).
  void Clear();
  // Deletes the file's name now; the open file (which a message handler
  // may still be reading) goes with this object.
  void Unlink();

  // Empty until the file exists.
  const std::string& FileName() const { return Name; }
  uint64_t MessageSize() const { return Written + Block.size(); }

 private:
  void Flush();
  void LeaveToKeeper();

  std::shared_ptr<TFileStream> File;
  std::string Name;
  std::vector<char> Block;
  uint64_t Written = 0;
  bool Unlinked = false;
};

}  // namespace zelvio
