#pragma once
// The read-ahead policy of one connection's text messages. While the main
// thread handles a batch, the session reads on and keeps at most
// MaxMessages messages of at most MaxBytes together for the next batch; a
// binary message waits until every text before it has been handled. The
// main thread takes a batch in turns of at most TurnBudget each, so that a
// page's burst waits behind the other pages' work instead of holding the
// main thread.
//
// Threads: the session's strand owns the object; a batch travels to the
// main thread and back (each turn hands it over and gets it back before the
// strand touches it again).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/Connection.h"

namespace zelvio {

// One text message: decoded on the I/O thread when the connection has a
// decoder, its text otherwise.
struct TTextItem {
  std::string Text;
  std::unique_ptr<TDecodedText> Decoded;
  size_t Bytes = 0;
};

// The messages of one hand-over, handled in order from Next on.
struct TTextBatch {
  std::vector<TTextItem> Items;
  size_t Next = 0;
  bool Done() const { return Next >= Items.size(); }
};

class TReadAhead {
 public:
  static constexpr size_t DefaultMessages = 64;
  static constexpr size_t DefaultBytes = size_t{1} << 20;
  static constexpr std::chrono::milliseconds DefaultTurn{4};

  explicit TReadAhead(size_t MaxMessages = DefaultMessages, size_t MaxBytes = DefaultBytes)
      : Messages(MaxMessages), Bytes(MaxBytes) {}

  // A batch is with the main thread (or waits for its next turn).
  bool Busy() const { return Current != nullptr; }
  // Messages wait for the next batch.
  bool Pending() const { return !Ahead.empty(); }
  // A complete message: the batch to hand over now when none is with the
  // main thread, otherwise null (the message waits for the next batch).
  std::shared_ptr<TTextBatch> Add(TTextItem Item);
  // Whether reading may go on while a batch is with the main thread.
  bool MayReadOn() const { return Ahead.size() < Messages && AheadBytes < Bytes; }
  // The main thread is done with the current batch's turn: the batch again
  // when it has messages left (handed over for another turn), otherwise the
  // next batch of what was read meanwhile, or null when there is none.
  std::shared_ptr<TTextBatch> TurnDone();
  // Drops everything (the connection ends).
  void Clear();

  // Main thread: one turn of Batch. Deliver(Item) runs for each message
  // until the turn's time is used up, Stop() says the rest is dropped, or
  // the batch is done.
  template <class TDeliver, class TStop>
  static void RunTurn(TTextBatch& Batch, TDeliver&& Deliver, TStop&& Stop,
                      std::chrono::steady_clock::duration Turn = DefaultTurn) {
    const auto Start = std::chrono::steady_clock::now();
    while (!Batch.Done()) {
      // A message that ended the connection drops the rest, as if they had
      // never been read.
      if (Batch.Next > 0 && Stop()) {
        Batch.Next = Batch.Items.size();
        return;
      }
      Deliver(Batch.Items[Batch.Next++]);
      if (std::chrono::steady_clock::now() - Start >= Turn) return;
    }
  }

 private:
  std::shared_ptr<TTextBatch> Start();

  const size_t Messages;
  const size_t Bytes;
  std::shared_ptr<TTextBatch> Current;
  std::vector<TTextItem> Ahead;
  size_t AheadBytes = 0;
};

}  // namespace zelvio
