#pragma once
// One connection as the rest of the service sees it: the send queue, the
// hand-over of its events to the main thread, and its lifecycle. The
// network side (TLS, upgrade, WebSocket framing) is its session, a
// TWebSocketSession run by the listener's I/O threads; the two meet only
// through posts to the session's strand.
//
// Threads: SendText, SendBinary, SetClient, Terminate, Origin and the
// decision callback may be called from any thread; the events run on the
// main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "certs/CertStore.h"
#include "core/MainThread.h"
#include "server/Connection.h"
#include "server/ConnectionLifecycle.h"
#include "server/ServerState.h"

namespace zelvio {

class TWebSocketSessionBase;
class THTTPSServerListeningThread;

// The answer to an origin check. Any thread, at most once: later calls, and
// calls after the connection has ended, are ignored.
using TOriginDecision = std::function<void(bool Accept)>;
// Runs on the main thread once the upgrade is done; the connection reads
// nothing until Decide runs. false: close status 4403, reason "Forbidden".
using TOriginCheck = std::function<void(const std::string& Origin, TConnection& Connection,
                                        TCertificate& DecryptCert, TOriginDecision Decide)>;

struct TTextItem;

// The bytes queued for every page together, shared by the listener's
// connections. A send that takes the total past Limit asks the listener to
// disconnect the page with the most bytes waiting (Shed).
struct TSendBudget {
  std::atomic<uint64_t> Queued{0};
  uint64_t Limit = uint64_t{1} << 30;
  // Set by the listener, cleared before it goes; called without the
  // connection's lock.
  std::mutex ShedLock;
  std::function<void()> Shed;
  void Over() {
    std::lock_guard G(ShedLock);
    if (Shed) Shed();
  }
};

// Limits of a connection, copied from the listener at accept.
struct TConnectionLimits {
  // Bytes queued for the page (the frame being written included); a send
  // that would pass it disconnects the page. A single frame bigger than the
  // bound is still let through when nothing else is queued.
  uint64_t SendQueueLimit = uint64_t{64} << 20;
  // Time one frame may take to be written before the page is disconnected.
  std::chrono::milliseconds SendTimeout{30000};
  // TLS handshake and upgrade request, together.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // Binary messages: positions in them are signed 32-bit numbers.
  uint64_t MaxBinaryMessage = (uint64_t{1} << 31) - 1;
  // Text messages are assembled in memory: refused (1009) above this.
  uint64_t MaxTextMessage = uint64_t{16} << 20;
  // The listener's budget for all pages; none in tests of one connection.
  std::shared_ptr<TSendBudget> Budget;
};

class THTTPSServerThread : public TConnection,
                           public std::enable_shared_from_this<THTTPSServerThread> {
 public:
  // Created by the listener at accept.
  THTTPSServerThread(TMainThread& Main, const TConnectionLimits& Limits);
  ~THTTPSServerThread() override;

  // Main thread, filled only by OnCheckOrigin (empty otherwise).
  TCertificate DecryptCert;

  // Copied from the listener at accept; run on the main thread.
  std::function<void(TServerState)> OnServerState;
  std::function<void(const std::string&)> OnServerError;
  TOriginCheck OnCheckOrigin;

  // Any thread. Queue the message and return at once; dropped after the
  // connection has ended (or while it closes).
  void SendText(const std::string& Text) override;
  void SendBinary(std::string_view Bytes) override;
  void SetClient(std::shared_ptr<TConnectionClient> Client) override;

  // Any thread. Asks the connection to end; does not wait.
  void Terminate();
  // The Origin header's value, trimmed; known once the upgrade request is read.
  std::string Origin() const;
  // The temporary file that collects binary messages; empty until the
  // connection's first binary bytes.
  std::string BufferFileName() const;
  TConnectionPhase Phase() const;
  // Any thread: the connection has ended or has been asked to end.
  bool Ending() const;
  // Any thread: the bytes waiting to be sent to the page.
  uint64_t QueuedNow() const;
  // Any thread: disconnects the page for the service's send budget.
  void Shed();

  const TConnectionLimits Limits;

  // --- The session's side (its strand) ----------------------------------
  // Not for the rest of the service.

  void AttachSession(const std::shared_ptr<TWebSocketSessionBase>& Session);
  // Moves the lifecycle; false when the table refuses (ended already).
  bool MoveTo(TConnectionPhase Next);
  // The connection's end: lifecycle to cpEnded, queued frames dropped, the
  // client handed to the main thread for release. False when already ended.
  bool EnterEnded();
  void SetOrigin(std::string Text);
  bool PeerGone() const override { return HungUp.load(); }
  void SetPeerGone() { HungUp = true; }
  void SetBufferFileName(const std::string& Name);

  // The writer: the next frame to write (More: others wait behind it), or
  // false (the writer then stops until a send starts it again).
  struct TFrame {
    std::string Bytes;
    bool Binary = false;
  };
  bool TakeFrame(TFrame& Frame, bool& More);
  void FrameWritten(size_t Size);
  // While the main thread handles a batch of text messages, sends only
  // queue their frames: the session starts the writer once when the batch
  // comes back (TextsHandled), instead of being woken for the first reply.
  void BeginBatch();
  void EndBatch();
  // Main thread: one text message to the page's handler (OnDecodedText or
  // OnTextMessage).
  void DeliverText(TTextItem& Item);

  // Runs Work on the main thread, unless the connection has ended first;
  // then Then on the session's strand with Work's outcome, unless the
  // connection has ended meanwhile. Nothing is read until Then runs.
  void HandOver(std::function<void()> Work,
                std::function<void(TWebSocketSessionBase&, std::exception_ptr)> Then);
  // Runs Work on the main thread; nobody waits for it.
  void Notify(std::function<void()> Work);
  void RaiseState(TServerState State);
  void RaiseError(const std::string& Text);
  // Main thread: runs OnCheckOrigin (or accepts when there is none).
  void CheckOrigin();

  // Runs Step on the session's strand unless the connection has ended.
  bool PostToSession(std::function<void(TWebSocketSessionBase&)> Step);

 private:
  void Queue(std::string Bytes, bool Binary);
  void Disconnect(const std::string& Why);

  TMainThread& Main;

  // Guards everything below. Never held while calling out.
  mutable std::mutex Lock;
  TConnectionLifecycle Lifecycle;
  // Kept until the end: while the connection waits for the main thread no
  // step of the session is pending to hold it.
  std::shared_ptr<TWebSocketSessionBase> Session;
  std::shared_ptr<TConnectionClient> Client;
  std::string OriginText;
  std::string BufferName;
  std::deque<TFrame> Frames;
  uint64_t QueuedBytes = 0;
  bool WriterActive = false;
  bool InBatch = false;
  bool Overflowed = false;
  // Set by Terminate and by an overflowing send, before the session ends.
  std::atomic<bool> EndAsked{false};

  friend class THTTPSServerListeningThread;
  // The listener's bookkeeping, under the listener's lock.
  std::list<std::shared_ptr<THTTPSServerThread>>::iterator HandshakeSlot;
  bool InHandshakes = false;
  std::atomic<bool> HungUp{false};
};

}  // namespace zelvio
