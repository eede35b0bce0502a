/*
 * Holds the transition table of a connection's life and applies it: Allowed judges a pair of
 * phases without touching the object, and MoveTo changes the phase only when that judgement is
 * true.
 */
#include "server/ConnectionLifecycle.h"

namespace zelvio {

const char* PhaseName(TConnectionPhase Phase) {
  switch (Phase) {
    case TConnectionPhase::cpHandshaking:
      return "handshaking";
    case TConnectionPhase::cpCheckingOrigin:
      return "checking origin";
    case TConnectionPhase::cpOpen:
      return "open";
    case TConnectionPhase::cpClosing:
      return "closing";
    case TConnectionPhase::cpEnded:
      return "ended";
  }
  return "?";
}

bool TConnectionLifecycle::Allowed(TConnectionPhase From, TConnectionPhase Next) {
  using P = TConnectionPhase;
  // Tested before the rule below, so cpEnded to cpEnded is refused as well; EnterEnded relies on
  // this to do its work once.
  if (From == P::cpEnded) return false;
  if (Next == P::cpEnded) return true;
  switch (From) {
    case P::cpHandshaking:
      return Next == P::cpCheckingOrigin || Next == P::cpClosing;
    case P::cpCheckingOrigin:
      return Next == P::cpOpen || Next == P::cpClosing;
    case P::cpOpen:
      return Next == P::cpClosing;
    default:
      return false;
  }
}

bool TConnectionLifecycle::MoveTo(TConnectionPhase Next) {
  if (!Allowed(Current, Next)) return false;
  Current = Next;
  return true;
}

}  // namespace zelvio
