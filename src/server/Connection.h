#pragma once
// What the messaging layer needs of one WebSocket connection.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/Stream.h"

namespace zelvio {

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

  // Main thread. Hands the connection an object to keep until it ends.
  virtual void SetClient(std::shared_ptr<TConnectionClient> Client) = 0;
};

}  // namespace zelvio
