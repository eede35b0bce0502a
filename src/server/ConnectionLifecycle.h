#pragma once
// The life of one connection as a small state machine. Every change goes
// through MoveTo, which refuses a transition the table does not list; the
// owner (THTTPSServerThread) guards the object with its lock.
//
//   cpHandshaking ──> cpCheckingOrigin ──> cpOpen ──> cpClosing
//         │                  │                            │
//         └──> cpClosing <───┘                            │
//   every state but cpEnded ──────────> cpEnded <─────────┘
//
// cpHandshaking: TCP accepted; TLS handshake and upgrade request under way.
// cpCheckingOrigin: upgraded; the origin decision is awaited, nothing read.
// cpOpen: the page is served: reads, hand-overs, sends.
// cpClosing: a close frame is on its way (4403, 1009, 1013); sends dropped.
// cpEnded: socket closed, client released, removed from the listener.
#include <cstdint>

namespace zelvio {

enum class TConnectionPhase : uint8_t {
  cpHandshaking,
  cpCheckingOrigin,
  cpOpen,
  cpClosing,
  cpEnded
};

const char* PhaseName(TConnectionPhase Phase);

class TConnectionLifecycle {
 public:
  TConnectionPhase Phase() const { return Current; }
  // True (and moved) when the table allows From -> Next.
  bool MoveTo(TConnectionPhase Next);
  static bool Allowed(TConnectionPhase From, TConnectionPhase Next);

  // Sends are queued only while the page may receive them.
  bool AcceptsSends() const {
    return Current == TConnectionPhase::cpCheckingOrigin || Current == TConnectionPhase::cpOpen;
  }
  bool Ended() const { return Current == TConnectionPhase::cpEnded; }

 private:
  TConnectionPhase Current = TConnectionPhase::cpHandshaking;
};

}  // namespace zelvio
