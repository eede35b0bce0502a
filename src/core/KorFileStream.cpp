/*
 * Translates window positions into absolute offsets of the borrowed stream and back. That stream
 * alone holds the position, so anything else that moves it moves the window too.
 */
#include "core/KorFileStream.h"

#include <algorithm>
#include <stdexcept>

namespace zelvio {

TKorFileStream::TKorFileStream(TStream& Underlying, int32_t StartOffset, int32_t EndOffset)
    : Base(Underlying), Start(StartOffset), End(EndOffset) {
  if (Start < 0 || End < Start) throw std::invalid_argument("Invalid stream window");
  if (!Whole()) Base.Seek(Start, TSeekOrigin::soBeginning);
}

size_t TKorFileStream::Read(void* Buffer, size_t Count) {
  if (Whole()) return Base.Read(Buffer, Count);
  const int64_t Here = Base.Position();
  // With a window of 100 to 150 and the base at 140, Left is 10 and a request for 64 bytes is cut
  // to 10.
  const int64_t Left = std::max<int64_t>(0, End - std::max<int64_t>(Here, Start));
  if (Here < Start) return 0;
  return Base.Read(Buffer, std::min<size_t>(Count, static_cast<size_t>(Left)));
}

void TKorFileStream::Write(const void*, size_t) { throw std::runtime_error("Stream write error"); }

int64_t TKorFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (Whole()) return Base.Seek(Offset, Origin);
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      return Base.Seek(Start + Offset, TSeekOrigin::soBeginning) - Start;
    case TSeekOrigin::soCurrent:
      return Base.Seek(Offset, TSeekOrigin::soCurrent) - Start;
    case TSeekOrigin::soEnd:
      // In that same window, an Offset of -10 seeks the base to 140 and returns 40.
      return Base.Seek(End + Offset, TSeekOrigin::soBeginning) - Start;
  }
  return 0;
}

int64_t TKorFileStream::Size() { return Whole() ? Base.Size() : int64_t{End} - Start; }

}  // namespace zelvio
