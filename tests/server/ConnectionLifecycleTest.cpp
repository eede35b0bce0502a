/*
 * Checks which phases a connection may move between and in which of them it takes messages to
 * send, without a socket or a thread. The first test asks the static Allowed about a table of
 * phase pairs. The second leads one object from its first phase to its end through MoveTo,
 * checking AcceptsSends on the way.
 */
#include "server/ConnectionLifecycle.h"

#include <gtest/gtest.h>

using namespace zelvio;

namespace {

using P = TConnectionPhase;

TEST(ConnectionLifecycle, OnlyTheListedTransitionsAreTaken) {
  struct TCase {
    P From, To;
    bool Allowed;
  };
  const TCase Cases[] = {
      {P::cpHandshaking, P::cpCheckingOrigin, true},
      {P::cpHandshaking, P::cpClosing, true},  // beyond the page cap
      {P::cpHandshaking, P::cpOpen, false},    // never served unchecked
      {P::cpCheckingOrigin, P::cpOpen, true},
      {P::cpCheckingOrigin, P::cpClosing, true},  // refused: 4403
      {P::cpOpen, P::cpClosing, true},
      {P::cpOpen, P::cpCheckingOrigin, false},
      {P::cpClosing, P::cpOpen, false},  // a late "accept" after a refusal
      {P::cpHandshaking, P::cpEnded, true},
      {P::cpOpen, P::cpEnded, true},
      {P::cpClosing, P::cpEnded, true},
      {P::cpEnded, P::cpEnded, false},  // the end happens once
      {P::cpEnded, P::cpOpen, false},
  };
  // The loop goes on after a mismatch, so the two phase names in the message tell which row
  // failed.
  for (const auto& C : Cases)
    EXPECT_EQ(TConnectionLifecycle::Allowed(C.From, C.To), C.Allowed)
        << PhaseName(C.From) << " -> " << PhaseName(C.To);
}

TEST(ConnectionLifecycle, SendsAreTakenFromTheOriginCheckUntilClosing) {
  TConnectionLifecycle L;
  EXPECT_FALSE(L.AcceptsSends());
  ASSERT_TRUE(L.MoveTo(P::cpCheckingOrigin));
  EXPECT_TRUE(L.AcceptsSends());  // the greeting goes before the decision
  ASSERT_TRUE(L.MoveTo(P::cpOpen));
  EXPECT_TRUE(L.AcceptsSends());
  ASSERT_TRUE(L.MoveTo(P::cpClosing));
  EXPECT_FALSE(L.AcceptsSends());
  ASSERT_TRUE(L.MoveTo(P::cpEnded));
  // A refused move is reported by the result alone: the second move to cpEnded returns false and
  // the object stays ended.
  EXPECT_FALSE(L.MoveTo(P::cpEnded));
  EXPECT_TRUE(L.Ended());
}

}  // namespace
