// The owned descriptor and the scope guard: each descriptor closed exactly
// once, by its last owner; undo steps run on every way out of a scope.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "core/ScopeGuard.h"
#include "core/UniqueFd.h"

namespace zelvio {
namespace {

bool IsOpen(int Fd) { return ::fcntl(Fd, F_GETFD) != -1; }

TEST(UniqueFdTest, TheLastOwnerClosesTheDescriptorOnce) {
  int Ends[2];
  ASSERT_EQ(::pipe2(Ends, O_CLOEXEC), 0);
  const int Read = Ends[0], Write = Ends[1];
  {
    TUniqueFd A(Read);
    TUniqueFd B(std::move(A));
    EXPECT_FALSE(A.Valid());
    EXPECT_EQ(B.Get(), Read);
    std::vector<TUniqueFd> Owners;
    Owners.push_back(std::move(B));
    Owners.emplace_back(Write);
    Owners.reserve(64);  // moved again: still open
    EXPECT_TRUE(IsOpen(Read));
    EXPECT_TRUE(IsOpen(Write));
    // Assigning over an owner closes what it held.
    Owners[1] = TUniqueFd();
    EXPECT_FALSE(IsOpen(Write));
    // A descriptor handed over stays open.
    const int Kept = Owners[0].Release();
    EXPECT_EQ(Kept, Read);
    EXPECT_FALSE(Owners[0]);
  }
  EXPECT_TRUE(IsOpen(Read));
  // Reset closes the old one and takes the new one; the same one again is
  // kept, not closed.
  TUniqueFd C(Read);
  C.Reset(Read);
  EXPECT_TRUE(IsOpen(Read));
  C.Reset();
  EXPECT_FALSE(IsOpen(Read));
}

TEST(ScopeGuardTest, RunsOnReturnAndOnAnExceptionButNotOnceDismissed) {
  std::vector<std::string> Ran;
  const auto Scope = [&](const std::string& Name, bool Throw, bool Dismiss) {
    TScopeGuard Undo([&Ran, Name] { Ran.push_back(Name); });
    if (Dismiss) Undo.Dismiss();
    if (Throw) throw std::runtime_error("fails");
  };
  Scope("return", false, false);
  EXPECT_THROW(Scope("exception", true, false), std::runtime_error);
  Scope("dismissed", false, true);
  EXPECT_THROW(Scope("dismissed, exception", true, true), std::runtime_error);
  EXPECT_EQ(Ran, (std::vector<std::string>{"return", "exception"}));
}

}  // namespace
}  // namespace zelvio
