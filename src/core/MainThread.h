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
typedef struct _GSource GSource;            // NOLINT(bugprone-reserved-identifier)

namespace zelvio {

// The result of a hand-over that was abandoned at shutdown.
class EHandOverCancelled : public std::runtime_error {
 public:
  EHandOverCancelled() : std::runtime_error("Main thread hand-over cancelled") {}
};

class TMainThread {
 public:
  using TCompletion = std::function<void(std::exception_ptr)>;

  // Context: the main context whose loop the main thread runs (the default
  // context when null). The object may be created on any thread.
  explicit TMainThread(GMainContext* Context = nullptr);
  ~TMainThread();  // cancels what is still pending
  TMainThread(const TMainThread&) = delete;
  TMainThread& operator=(const TMainThread&) = delete;

  // Any thread. Runs Work on the main thread, then Done with null or the
  // exception Work threw. If the hand-over is cancelled before Work starts,
  // Done gets EHandOverCancelled, on the cancelling thread.
  void Post(std::function<void()> Work, TCompletion Done);

  // Any thread. Runs Work on the main thread and waits for it; rethrows its
  // exception, or EHandOverCancelled. On the main thread itself it runs Work
  // at once.
  void Invoke(const std::function<void()>& Work);

  // Any thread. Abandons every hand-over that has not started and refuses
  // new ones (they complete with EHandOverCancelled at once).
  void Cancel();

  // True on the thread that owns the main context (the one running it).
  bool IsMainThread() const;

  GMainContext* Context() const { return Ctx; }

  struct TState;  // internal

 private:
  GMainContext* Ctx;
  std::shared_ptr<TState> State;
  // The source that runs the queued work on the main context.
  GSource* QueueSource = nullptr;
};

// The process's main thread, set by the program (and by test fixtures).
TMainThread* MainThread();
void SetMainThread(TMainThread* Main);

}  // namespace zelvio
