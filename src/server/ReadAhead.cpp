/*
 * Keeps one batch out with the main thread and gathers later messages beside it; when that batch
 * is done, everything gathered becomes the next one.
 */
#include "server/ReadAhead.h"

namespace zelvio {

std::shared_ptr<TTextBatch> TReadAhead::Add(TTextItem Item) {
  AheadBytes += Item.Bytes;
  Ahead.push_back(std::move(Item));
  if (Current) return nullptr;
  return Start();
}

std::shared_ptr<TTextBatch> TReadAhead::Start() {
  Current = std::make_shared<TTextBatch>();
  // Current is new here, so the swap also leaves Ahead empty.
  Current->Items.swap(Ahead);
  AheadBytes = 0;
  return Current;
}

std::shared_ptr<TTextBatch> TReadAhead::TurnDone() {
  if (Current && !Current->Done()) return Current;
  Current.reset();
  if (Ahead.empty()) return nullptr;
  return Start();
}

void TReadAhead::Clear() {
  Current.reset();
  Ahead.clear();
  AheadBytes = 0;
}

}  // namespace zelvio
