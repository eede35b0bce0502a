#pragma once
// A read window [Start, End) over another stream; positions are relative to
// Start. Start and End are signed 32-bit absolute offsets; both 0 covers the
// whole underlying stream. The window borrows the underlying stream.
#include <cstdint>

#include "core/Stream.h"

namespace zelvio {

class TKorFileStream : public TStream {
 public:
  TKorFileStream(TStream& Underlying, int32_t Start, int32_t End);

  // Never reads past the window's end.
  size_t Read(void* Buffer, size_t Count) override;
  // Windows are read-only.
  void Write(const void* Buffer, size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;

  int32_t WindowStart() const { return Start; }
  int32_t WindowEnd() const { return End; }
  TStream& Underlying() { return Base; }

 private:
  TStream& Base;
  int32_t Start;
  int32_t End;
  bool Whole() const { return Start == 0 && End == 0; }
};

}  // namespace zelvio
