/*
 * Joins one connection's senders, its session's strand and the main thread. A send adds a frame to
 * a bounded queue and, if no writer is active, posts WriteQueued to the strand; the writer side
 * then takes frames with TakeFrame and gives their bytes back through FrameWritten. Events go the
 * other way: HandOver runs work on the main thread and posts the continuation to the strand. One
 * mutex guards lifecycle, session, client and queue, and is released before client or handler code
 * runs. EnterEnded is the final step, after which sends are dropped and posts refused.
 */
#include "server/HTTPSServerThread.h"

#include <boost/asio/post.hpp>

#include "server/ReadAhead.h"
#include "server/WebSocketSession.h"

namespace zelvio {

namespace {

// The client of an ended connection, released exactly once by whoever gets
// to it first (the main thread, or the canceller of its hand-over).
struct TClientHolder {
  std::mutex Lock;
  std::shared_ptr<TConnectionClient> Client;
  void Release() {
    std::shared_ptr<TConnectionClient> C;
    {
      std::lock_guard G(Lock);
      // Only the swap needs the lock; the client is called after it is released, so a nested
      // Release finds an empty pointer instead of deadlocking.
      C.swap(Client);
    }
    if (C) C->ConnectionEnded();
  }
};

}  // namespace

THTTPSServerThread::THTTPSServerThread(TMainThread& MainThread, const TConnectionLimits& L)
    : Limits(L), Main(MainThread) {}

THTTPSServerThread::~THTTPSServerThread() = default;

void THTTPSServerThread::SendText(const std::string& Text) { Queue(Text, false); }

// The bytes are copied into the frame, so the caller's view need only stay valid during this call.
void THTTPSServerThread::SendBinary(std::string_view Bytes) { Queue(std::string(Bytes), true); }

void THTTPSServerThread::Queue(std::string Bytes, bool Binary) {
  bool StartWriter = false, Overflow = false, OverBudget = false;
  // Taken before Bytes is moved into its frame, since the accounting below still needs the size.
  const size_t Size = Bytes.size();
  {
    std::lock_guard G(Lock);
    if (!Lifecycle.AcceptsSends() || Overflowed) return;
    // With a limit of 64 MiB, a 100 MiB frame enters an empty queue, but one more byte behind it
    // overflows. The sum equal to the limit still fits.
    if (QueuedBytes > 0 && QueuedBytes + Size > Limits.SendQueueLimit) {
      Overflowed = Overflow = true;
    } else {
      Frames.push_back(TFrame{std::move(Bytes), Binary});
      QueuedBytes += Size;
      // fetch_add returns the total before this send, so Size is added again to compare the new
      // total with the limit.
      if (Limits.Budget)
        OverBudget = Limits.Budget->Queued.fetch_add(Size) + Size > Limits.Budget->Limit;
      // Setting WriterActive under the same lock lets only one of several concurrent senders start
      // the writer.
      StartWriter = !WriterActive && !InBatch;
      if (StartWriter) WriterActive = true;
    }
  }
  if (Overflow) {
    Disconnect("A page does not read its replies: more than " +
               std::to_string(Limits.SendQueueLimit >> 20) +
               " MiB wait to be sent; the page is disconnected");
    return;
  }
  if (StartWriter) PostToSession([](TWebSocketSessionBase& S) { S.WriteQueued(); });
  // Called with Lock released: the callback may come back to this connection through QueuedNow or
  // Shed, which take it again.
  if (OverBudget) Limits.Budget->Over();
}

void THTTPSServerThread::Disconnect(const std::string& Why) {
  // Set before the post, so that Ending() already answers true while the abort waits on the
  // strand.
  EndAsked.store(true, std::memory_order_release);
  PostToSession([Why](TWebSocketSessionBase& S) { S.Abort(Why); });
}

uint64_t THTTPSServerThread::QueuedNow() const {
  std::lock_guard G(Lock);
  return QueuedBytes;
}

void THTTPSServerThread::Shed() {
  {
    std::lock_guard G(Lock);
    if (Overflowed || !Lifecycle.AcceptsSends()) return;
    Overflowed = true;
  }
  Disconnect("The pages do not read their replies: more than " +
             std::to_string(Limits.Budget ? Limits.Budget->Limit >> 20 : 0) +
             " MiB wait to be sent to all of them; the page with the most is disconnected");
}

void THTTPSServerThread::DeliverText(TTextItem& Item) {
  // A decoded item goes to OnDecodedText alone; without that handler it is dropped, not passed to
  // OnTextMessage.
  if (Item.Decoded) {
    if (OnDecodedText) OnDecodedText(*Item.Decoded);
  } else if (OnTextMessage) {
    OnTextMessage(Item.Text);
  }
}

bool THTTPSServerThread::TakeFrame(TFrame& Frame, bool& More) {
  std::lock_guard G(Lock);
  if (Frames.empty() || !Lifecycle.AcceptsSends()) {
    // Cleared under the lock that found the queue empty: a send arriving just afterwards sees no
    // writer and starts one, so its frame is not stranded.
    WriterActive = false;
    return false;
  }
  Frame = std::move(Frames.front());
  // QueuedBytes stays unchanged here; the frame counts against the limits until FrameWritten.
  Frames.pop_front();
  More = !Frames.empty();
  WriterActive = true;
  return true;
}

void THTTPSServerThread::BeginBatch() {
  std::lock_guard G(Lock);
  InBatch = true;
}

void THTTPSServerThread::EndBatch() {
  std::lock_guard G(Lock);
  InBatch = false;
}

void THTTPSServerThread::FrameWritten(size_t Size) {
  std::lock_guard G(Lock);
  // EnterEnded may have returned the bytes already. If 5000 were queued at the end, a late
  // FrameWritten(3000) finds 0 and subtracts 0, so the shared budget is not reduced twice.
  const uint64_t Done = std::min<uint64_t>(QueuedBytes, Size);
  QueuedBytes -= Done;
  if (Limits.Budget) Limits.Budget->Queued.fetch_sub(Done);
}

void THTTPSServerThread::SetClient(std::shared_ptr<TConnectionClient> C) {
  {
    std::lock_guard G(Lock);
    if (!Lifecycle.Ended()) {
      Client = std::move(C);
      return;
    }
  }
  // The connection has already ended: release it at once.
  if (C) C->ConnectionEnded();
}

void THTTPSServerThread::Terminate() {
  EndAsked.store(true, std::memory_order_release);
  PostToSession([](TWebSocketSessionBase& S) { S.Abort({}); });
}

bool THTTPSServerThread::Ending() const {
  return EndAsked.load(std::memory_order_acquire) || Phase() == TConnectionPhase::cpEnded;
}

std::string THTTPSServerThread::Origin() const {
  std::lock_guard G(Lock);
  return OriginText;
}

void THTTPSServerThread::SetOrigin(std::string Text) {
  std::lock_guard G(Lock);
  OriginText = std::move(Text);
}

std::string THTTPSServerThread::BufferFileName() const {
  std::lock_guard G(Lock);
  return BufferName;
}

void THTTPSServerThread::SetBufferFileName(const std::string& Name) {
  std::lock_guard G(Lock);
  BufferName = Name;
}

TConnectionPhase THTTPSServerThread::Phase() const {
  std::lock_guard G(Lock);
  return Lifecycle.Phase();
}

void THTTPSServerThread::AttachSession(const std::shared_ptr<TWebSocketSessionBase>& S) {
  std::lock_guard G(Lock);
  Session = S;
}

bool THTTPSServerThread::MoveTo(TConnectionPhase Next) {
  std::lock_guard G(Lock);
  return Lifecycle.MoveTo(Next);
}

bool THTTPSServerThread::EnterEnded() {
  auto Holder = std::make_shared<TClientHolder>();
  // Declared outside the locked block so that, if this is the last reference, the session is
  // destroyed after Lock is released.
  std::shared_ptr<TWebSocketSessionBase> Released;
  {
    std::lock_guard G(Lock);
    if (!Lifecycle.MoveTo(TConnectionPhase::cpEnded)) return false;
    Released = std::move(Session);
    Frames.clear();
    if (Limits.Budget) Limits.Budget->Queued.fetch_sub(QueuedBytes);
    QueuedBytes = 0;
    Holder->Client = std::move(Client);
  }
  if (Holder->Client)
    // On the main thread; when the hand-over is cancelled (shutdown), by the
    // canceller, or at once when cancelling is already done.
    Main.Post([Holder] { Holder->Release(); },
              [Holder](std::exception_ptr Error) {
                if (Error) Holder->Release();
              });
  return true;
}

bool THTTPSServerThread::PostToSession(std::function<void(TWebSocketSessionBase&)> Step) {
  // Held across the post, so EnterEnded cannot slip in between the check and the use of the
  // strand. post never runs the step inline, so the step cannot meet this lock.
  std::lock_guard G(Lock);
  // After the end the listener may already be gone with its io_context.
  if (Lifecycle.Ended() || !Session) return false;
  boost::asio::post(Session->Strand,
                    [S = Session, Self = shared_from_this(), Step = std::move(Step)] {
                      // Checked again because the connection may have ended while the step was
                      // waiting.
                      if (Self->Phase() != TConnectionPhase::cpEnded) Step(*S);
                    });
  return true;
}

void THTTPSServerThread::HandOver(
    std::function<void()> Work,
    std::function<void(TWebSocketSessionBase&, std::exception_ptr)> Then) {
  // Weak, so that work waiting for the main thread does not keep the connection alive.
  std::weak_ptr<THTTPSServerThread> W = weak_from_this();
  Main.Post(
      [W, Work = std::move(Work)] {
        // Keeps the connection while its event is handled.
        auto Self = W.lock();
        if (Self && Self->Phase() != TConnectionPhase::cpEnded) Work();
      },
      [W, Then = std::move(Then)](std::exception_ptr Error) {
        if (auto Self = W.lock())
          Self->PostToSession([Then, Error](TWebSocketSessionBase& S) { Then(S, Error); });
      });
}

void THTTPSServerThread::Notify(std::function<void()> Work) { Main.Post(std::move(Work), nullptr); }

void THTTPSServerThread::RaiseState(TServerState State) {
  // The callback is copied, so the notification does not depend on the connection still existing.
  if (OnServerState) Notify([Cb = OnServerState, State] { Cb(State); });
}

void THTTPSServerThread::RaiseError(const std::string& Text) {
  if (OnServerError) Notify([Cb = OnServerError, Text] { Cb(Text); });
}

void THTTPSServerThread::CheckOrigin() {
  auto Once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<THTTPSServerThread> W = weak_from_this();
  TOriginDecision Decide = [W, Once](bool Accept) {
    // exchange returns the former value: the first call gets false and goes on, later ones get
    // true and return.
    if (Once->exchange(true)) return;
    if (auto Self = W.lock())
      Self->PostToSession([Accept](TWebSocketSessionBase& S) { S.OriginDecided(Accept); });
  };
  // Capturing this is enough for the work, because HandOver holds a shared pointer while it runs.
  // If the handler returns without deciding, nothing is posted until Decide is called.
  HandOver(
      [this, Decide] {
        if (OnCheckOrigin)
          OnCheckOrigin(Origin(), *this, DecryptCert, Decide);
        else
          Decide(true);
      },
      [Once](TWebSocketSessionBase& S, std::exception_ptr Error) {
        // A check that failed (or was cancelled) ends the connection; a
        // decision made before the failure no longer counts.
        if (Error) {
          Once->store(true);
          S.ContinueAfter(Error);
        }
      });
}

}  // namespace zelvio
