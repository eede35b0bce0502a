/*
 * Picks between sharing the payload's file and copying its bytes, then sets the window that
 * Stream() dereferences over whichever source the object now holds.
 */
#include "printjobs/KeptPayload.h"

#include <vector>

namespace zelvio {

TKeptPayload::TKeptPayload(TStream& Payload) {
  if (auto* Over = dynamic_cast<TKorFileStream*>(&Payload)) {
    if (auto* Base = dynamic_cast<TFileStream*>(&Over->Underlying())) File = Base->Keep();
    // Still null when the underlying stream is no TFileStream or Keep gives none; the copy below
    // then serves.
    if (File) {
      Window = std::make_unique<TKorFileStream>(*File, Over->WindowStart(), Over->WindowEnd());
      return;
    }
  }
  auto Bytes = std::make_unique<TMemoryStream>();
  std::vector<char> Block(64 * 1024);
  Payload.Seek(0, TSeekOrigin::soBeginning);
  for (;;) {
    const size_t N = Payload.Read(Block.data(), Block.size());
    if (N == 0) break;
    Bytes->Write(Block.data(), N);
  }
  Bytes->Seek(0, TSeekOrigin::soBeginning);
  Copy = std::move(Bytes);
  Window = std::make_unique<TKorFileStream>(*Copy, 0, 0);
}

}  // namespace zelvio
