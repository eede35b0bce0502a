#pragma once
// An optional value that becomes JSON null when it has none.
#include <stdexcept>
#include <utility>

namespace zelvio {

template <typename T>
class TNullable {
 public:
  TNullable() = default;
  TNullable(T V) : Stored(std::move(V)), Present(true) {}

  bool HasValue() const { return Present; }
  // Raises "Variable has no value" when empty.
  const T& Value() const {
    if (!Present) throw std::runtime_error("Variable has no value");
    return Stored;
  }
  void SetValue(T V) {
    Stored = std::move(V);
    Present = true;
  }
  void Clear() {
    Stored = T();
    Present = false;
  }
  TNullable& operator=(T V) {
    SetValue(std::move(V));
    return *this;
  }

 private:
  T Stored{};
  bool Present = false;
};

}  // namespace zelvio
