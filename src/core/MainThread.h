#pragma once
// The hand-over of work to the main thread, which runs the GLib main loop.
// Other threads post work and wait for it; an exception thrown by the work
// travels back to them. At shutdown Cancel() releases every waiter, so that
// no thread stays blocked on a main loop that no longer runs.

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

// GLib's main context, declared here so that this header needs no GLib.
typedef struct _GMainContext GMainContext;  // NOLINT(bugprone-reserved-identifier)

namespace zelvio {

// The result of a hand-over that was abandoned at shutdown.
class EHandOverCancelled : public std::runtime_error {
 public:
  EHandOverCancelled() : std::runtime_error("Main thread hand-over cancelled") {}
};

// The seam: an interface, and a factory declared here and defined in
// platform/linux/glib (a GLib source on the main context). The program
// makes one at start and hands it down; there is no process-wide one.
class TMainThread {
 public:
  using TCompletion = std::function<void(std::exception_ptr)>;

  virtual ~TMainThread() = default;  // an implementation cancels what is pending

  // Any thread. Runs Work on the main thread, then Done with null or the
  // exception Work threw. If the hand-over is cancelled before Work starts,
  // Done gets EHandOverCancelled, on the cancelling thread.
  virtual void Post(std::function<void()> Work, TCompletion Done) = 0;

  // Any thread. Runs Work on the main thread and waits for it; rethrows its
  // exception, or EHandOverCancelled. On the main thread itself it runs Work
  // at once.
  void Invoke(const std::function<void()>& Work);

  // Any thread. Abandons every hand-over that has not started and refuses
  // new ones (they complete with EHandOverCancelled at once).
  virtual void Cancel() = 0;

  // True on the thread that owns the main context (the one running it).
  virtual bool IsMainThread() const = 0;
};

// Context: the main context whose loop the main thread runs (the default
// context when null). May be called on any thread.
std::unique_ptr<TMainThread> CreateMainThread(GMainContext* Context = nullptr);

}  // namespace zelvio
