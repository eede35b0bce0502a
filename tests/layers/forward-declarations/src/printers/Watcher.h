/*
 * Defines TWatcher, a std::function taking an int, and an empty TQueue.
 */
#pragma once
namespace zelvio {
class TWatcher : public std::function<void(int)> {
 public:
  void Stop();
};
template <class T>
class TQueue {};
}  // namespace zelvio
