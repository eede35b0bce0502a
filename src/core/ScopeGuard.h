#pragma once
// Runs a function when the scope ends, however it ends (a return, an
// exception), unless dismissed: the one home for the undo steps of a scope
// (a reference released, a flag reset, a batch ended). Descriptors have
// their owner of their own, TUniqueFd (core/UniqueFd.h).
//
//   TScopeGuard Release([&] { seccomp_release(Ctx); });
#include <type_traits>
#include <utility>

namespace zelvio {

template <class TFunction>
class [[nodiscard]] TScopeGuard {
 public:
  explicit TScopeGuard(TFunction Function) noexcept(std::is_nothrow_move_constructible_v<TFunction>)
      : Function(std::move(Function)) {}
  ~TScopeGuard() {
    if (Armed) Function();
  }
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;

  // The function will not run.
  void Dismiss() noexcept { Armed = false; }

 private:
  TFunction Function;
  bool Armed = true;
};

template <class TFunction>
TScopeGuard(TFunction) -> TScopeGuard<TFunction>;

}  // namespace zelvio
