#pragma once
// What the messaging layer needs of one WebSocket connection.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/Stream.h"

namespace zelvio {

// What a connection's text decoder made of one text message (the
// dispatcher's parsed request), handed to the main thread in place of the
// text.
class TDecodedText {
 public:
  virtual ~TDecodedText() = default;
};

// Runs on the connection's I/O thread, never on the main thread, so that a
// big message costs other pages nothing there. Must not throw: what cannot
// be decoded is decoded as an error for the main thread to act on.
using TTextDecoder = std::function<std::unique_ptr<TDecodedText>(std::string Text)>;

// An object whose life is bound to a connection (the dispatcher). The
// connection keeps it alive, calls ConnectionEnded() once when it ends, then
// releases it; both happen on the main thread while the main loop runs, or,
// once the main thread's hand-overs are cancelled at shutdown, on the thread
// that cancels them or the I/O thread that ends the connection.
class TConnectionClient {
 public:
  virtual ~TConnectionClient() = default;
  virtual void ConnectionEnded() {}
};

class TConnection {
 public:
  virtual ~TConnection() = default;

  // Any thread. One WebSocket text (UTF-8) or binary message, queued: the
  // call returns at once and never waits for the page. Messages go out in
  // the order of the calls. After the connection has ended it is dropped
  // without error; a page that does not read (its queue past the bound, or
  // one frame not written within the time-out) is disconnected.
  virtual void SendText(const std::string& Text) = 0;
  virtual void SendBinary(std::string_view Bytes) = 0;

  // Main thread. Installed by the dispatcher; invoked on the main thread,
  // one message after another in the order they came. Text messages may be
  // read ahead meanwhile (a bounded batch); a binary message is read only
  // once every message before it has been handled, and nothing is read
  // while it is handled. The stream covers the whole message, positioned
  // at 0, valid only during the call.
  std::function<void(const std::string&)> OnTextMessage;
  std::function<void(TStream&)> OnBinaryMessage;
  // Main thread, before the origin is decided (the page is read only after
  // that): with a decoder, every text message is decoded on the
  // connection's I/O thread and OnDecodedText receives the result instead
  // of OnTextMessage the text. The connection keeps its own copy of the
  // decoder from the decision on.
  TTextDecoder DecodeText;
  std::function<void(TDecodedText&)> OnDecodedText;
  // Main thread. A binary message that could not be stored (the disk is
  // full, the private folder cannot be used): its bytes were dropped. Id is
  // its last 8 bytes, empty when it had fewer than 15; Why says what failed.
  std::function<void(const std::string& Id, const std::string& Why)> OnBinaryMessageLost;

  // Main thread. Hands the connection an object to keep until it ends.
  virtual void SetClient(std::shared_ptr<TConnectionClient> Client) = 0;

  // Any thread. True once the page hung up while its origin was being
  // decided (a tab closed while its site waits for the ask dialog).
  virtual bool PeerGone() const { return false; }
};

}  // namespace zelvio
