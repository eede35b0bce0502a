#pragma once
// An owned file descriptor: closed once, by its last owner (move-only).
// The one home for descriptors that a scope or an object holds; what holds
// something other than a descriptor uses TScopeGuard (core/ScopeGuard.h).
#include <unistd.h>

#include <utility>

namespace zelvio {

class TUniqueFd {
 public:
  TUniqueFd() = default;
  // Takes Fd (-1 for none).
  explicit TUniqueFd(int Fd) noexcept : Fd(Fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& Other) noexcept : Fd(Other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const noexcept { return Fd; }
  bool Valid() const noexcept { return Fd >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Hands the descriptor over to the caller, who closes it; -1 remains.
  [[nodiscard]] int Release() noexcept { return std::exchange(Fd, -1); }
  // Closes the descriptor held (if any) and takes NewFd. Not retried on
  // EINTR: Linux has released the descriptor whatever close returns.
  void Reset(int NewFd = -1) noexcept {
    const int Old = std::exchange(Fd, NewFd);
    if (Old >= 0 && Old != NewFd) ::close(Old);
  }

 private:
  int Fd = -1;
};

}  // namespace zelvio
