// The session's writer, its close and its end. Included by the unit of one
// kind, which instantiates them (ZELVIO_SESSION_WRITE).
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/HTTPSServerListeningThread.h"
#include "server/WebSocketSessionImpl.h"

namespace zelvio {

// One write in flight; queued frames follow each other without a pause.
// While more frames wait behind the one being written its bytes are held
// back, so that a run of small frames (the replies to a batch of
// requests) leaves in one write rather than one send each.
template <bool Tls>
void TWebSocketSession<Tls>::WriteQueued() {
  if (Writing) return;
  bool More = false;
  // Takes the writer's place too when a batch only queued its replies.
  if (!Conn->TakeFrame(Current, More)) return;
  if (More) Ws.next_layer().HoldNext();
  Writing = true;
  Ws.binary(Current.Binary);
  // Each frame has the time-out from its own start; one timer serves a run
  // of frames (re-arming it for every small frame costs more than the
  // frame).
  FrameStarted = std::chrono::steady_clock::now();
  if (!TimerArmed) ArmWriteTimer(FrameStarted + Limits.SendTimeout);
  Ws.async_write(boost::asio::buffer(Current.Bytes.data(), Current.Bytes.size()),
                 [S = Self()](error_code Ec, size_t) { S->OnWrite(Ec); });
}

template <bool Tls>
void TWebSocketSession<Tls>::ArmWriteTimer(std::chrono::steady_clock::time_point Due) {
  TimerArmed = true;
  WriteTimer.expires_at(Due);
  WriteTimer.async_wait([W = Weak()](error_code Ec) {
    auto S = W.lock();
    if (!S) return;
    S->TimerArmed = false;
    if (!Ec) S->OnWriteTimer();
  });
}

// The writer idle: the timer stops. The frame being written started less
// than the time-out ago: it waits for that frame's due time.
template <bool Tls>
void TWebSocketSession<Tls>::OnWriteTimer() {
  if (!Writing) return;
  const auto Due = FrameStarted + Limits.SendTimeout;
  if (std::chrono::steady_clock::now() < Due) return ArmWriteTimer(Due);
  Abort(
      "A page does not read its replies: nothing could be sent to it for " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Limits.SendTimeout).count()) +
      " s; the page is disconnected");
}

template <bool Tls>
void TWebSocketSession<Tls>::OnWrite(const error_code& Ec) {
  Writing = false;
  Conn->FrameWritten(Current.Bytes.size());
  Current = {};
  if (Ec) return Fail(Ec, "write");
  WriteQueued();
  if (!Writing && EndAfterWrites) {
    std::exception_ptr Error;
    std::swap(Error, EndAfterWrites);
    ContinueAfter(Error);
  }
}

template <bool Tls>
void TWebSocketSession<Tls>::DoClose(uint16_t Code, const char* Reason, bool Grace) {
  namespace websocket = boost::beast::websocket;
  if (Grace) {
    // The close frame goes out; a peer that never answers it is not waited
    // for beyond the grace.
    websocket::stream_base::timeout Timeouts{};
    Timeouts.handshake_timeout = session::RefusalGrace;
    Timeouts.idle_timeout = websocket::stream_base::none();
    Timeouts.keep_alive_pings = false;
    Ws.set_option(Timeouts);
  }
  websocket::close_reason Why(Code);
  Why.reason = Reason;
  Ws.async_close(Why, [S = Self()](error_code Ec) {
    if (Ec) return S->Fail(Ec, "close");
    S->End();
  });
}

template <bool Tls>
void TWebSocketSession<Tls>::Abort(const std::string& Why) {
  // After the end the listener may be gone (a late time-out).
  if (Conn->Phase() == TConnectionPhase::cpEnded) return;
  if (Why.empty())
    Terminated = true;
  else
    Listener.RaiseError(Why);
  End();
}

// Error check of every step: expected endings are quiet, TLS errors get
// their own text, the rest names the step. The connection then ends.
template <bool Tls>
void TWebSocketSession<Tls>::Fail(const error_code& Ec, const char* Step) {
  if (Conn->Phase() == TConnectionPhase::cpEnded) return;
  if (!session::ExpectedEnding(Ec)) {
    if (Ec.category() == boost::asio::error::get_ssl_category())
      Listener.RaiseError(session::SslErrorText(Ec));
    else
      Listener.RaiseError(std::string("Connection error (") + Step + "): " + Ec.message());
  }
  End();
}

// Closes everything once: the socket (pending steps complete with
// operation_aborted), the buffer file, the page slot; the client goes to
// the main thread; the listener forgets the connection last (after that it
// may be gone).
template <bool Tls>
void TWebSocketSession<Tls>::End() {
  if (!Conn->EnterEnded()) return;
  // Pending steps complete with operation_aborted and stop their own
  // timers (the stream's expiry cannot be changed while a read and a write
  // are both pending).
  boost::beast::get_lowest_layer(Ws).close();
  WriteTimer.cancel();
  Buffer->Unlink();
  Ahead.Clear();
  // A message cut short must not leave the status at "receiving".
  if (Receiving && !Terminated) Conn->RaiseState(TServerState::ssRunning);
  Receiving = false;
  if (PageSlot) Listener.ReleasePageSlot();
  PageSlot = false;
  Listener.LeaveHandshakes(*Conn);
  Listener.ConnectionEnded(*Conn);
}

}  // namespace zelvio

#define ZELVIO_SESSION_WRITE(KIND)                                                         \
  template void zelvio::TWebSocketSession<KIND>::WriteQueued();                            \
  template void zelvio::TWebSocketSession<KIND>::ArmWriteTimer(                            \
      std::chrono::steady_clock::time_point);                                              \
  template void zelvio::TWebSocketSession<KIND>::OnWriteTimer();                           \
  template void zelvio::TWebSocketSession<KIND>::OnWrite(const boost::beast::error_code&); \
  template void zelvio::TWebSocketSession<KIND>::DoClose(uint16_t, const char*, bool);     \
  template void zelvio::TWebSocketSession<KIND>::Abort(const std::string&);                \
  template void zelvio::TWebSocketSession<KIND>::Fail(const boost::beast::error_code&,     \
                                                      const char*);                        \
  template void zelvio::TWebSocketSession<KIND>::End();
