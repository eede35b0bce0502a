#include "core/MainThread.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace zelvio {

namespace {

struct TJob {
  std::function<void()> Work;
  TMainThread::TCompletion Done;
};

// The jobs wait in one queue served by one GLib source. Whoever takes a job
// out of the queue (the main loop, or Cancel) completes it. The main context
// is woken only when the queue goes from empty to non-empty.
struct TState {
  std::mutex Lock;
  bool Cancelled = false;
  std::deque<TJob> Queue;
  // Read by the source's prepare and check without the lock.
  std::atomic<bool> HasWork{false};
};

struct TQueueSource {
  GSource Base;
  std::shared_ptr<TState>* State;
};

// Ready while the queue holds a job.
gboolean QueuePrepare(GSource* Source, gint* Timeout) {
  *Timeout = -1;
  return reinterpret_cast<TQueueSource*>(Source)->State->get()->HasWork.load(
      std::memory_order_acquire);
}

gboolean QueueCheck(GSource* Source) {
  return reinterpret_cast<TQueueSource*>(Source)->State->get()->HasWork.load(
      std::memory_order_acquire);
}

// Runs the jobs queued when the dispatch began, one after another, so that
// jobs posted meanwhile wait for the next turn of the loop (other sources
// get their turn). A job taken out is completed even if Cancel comes in
// between; those still queued are Cancel's.
gboolean QueueDispatch(GSource* Source, GSourceFunc, gpointer) {
  auto& S = **reinterpret_cast<TQueueSource*>(Source)->State;
  size_t Count;
  {
    std::lock_guard Guard(S.Lock);
    Count = S.Queue.size();
  }
  for (; Count > 0; --Count) {
    TJob Job;
    {
      std::lock_guard Guard(S.Lock);
      if (S.Queue.empty()) break;
      Job = std::move(S.Queue.front());
      S.Queue.pop_front();
      if (S.Queue.empty()) S.HasWork.store(false, std::memory_order_release);
    }
    std::exception_ptr Error;
    try {
      if (Job.Work) Job.Work();
    } catch (...) {
      Error = std::current_exception();
    }
    if (Job.Done) Job.Done(Error);
  }
  return G_SOURCE_CONTINUE;
}

void QueueFinalize(GSource* Source) { delete reinterpret_cast<TQueueSource*>(Source)->State; }

GSourceFuncs QueueFuncs = {QueuePrepare,  QueueCheck, QueueDispatch,
                           QueueFinalize, nullptr,    nullptr};

// The main thread as a GLib main context runs it.
class TGlibMainThread : public TMainThread {
 public:
  explicit TGlibMainThread(GMainContext* Context);
  ~TGlibMainThread() override;
  TGlibMainThread(const TGlibMainThread&) = delete;
  TGlibMainThread& operator=(const TGlibMainThread&) = delete;

  void Post(std::function<void()> Work, TCompletion Done) override;
  void Cancel() override;
  bool IsMainThread() const override { return g_main_context_is_owner(Ctx) != FALSE; }

 private:
  GMainContext* Ctx;
  std::shared_ptr<TState> State;
  // The source that runs the queued work on the main context.
  GSource* QueueSource = nullptr;
};

TGlibMainThread::TGlibMainThread(GMainContext* Context)
    : Ctx(Context != nullptr ? g_main_context_ref(Context)
                             : g_main_context_ref(g_main_context_default())),
      State(std::make_shared<TState>()) {
  // The source keeps the state alive while the loop may still dispatch it.
  GSource* Source = g_source_new(&QueueFuncs, sizeof(TQueueSource));
  reinterpret_cast<TQueueSource*>(Source)->State = new std::shared_ptr<TState>(State);
  g_source_set_priority(Source, G_PRIORITY_DEFAULT);
  g_source_set_name(Source, "zelvio main-thread jobs");
  // As separate sources did: a loop run from inside a job still serves it.
  g_source_set_can_recurse(Source, TRUE);
  g_source_attach(Source, Ctx);
  QueueSource = Source;
}

TGlibMainThread::~TGlibMainThread() {
  Cancel();
  g_source_destroy(QueueSource);
  g_source_unref(QueueSource);
  g_main_context_unref(Ctx);
}

void TGlibMainThread::Post(std::function<void()> Work, TCompletion Done) {
  bool Wake = false;
  TCompletion Refused;  // the completion of a hand-over after Cancel
  {
    std::lock_guard Guard(State->Lock);
    if (State->Cancelled) {
      Refused = std::move(Done);
    } else {
      Wake = State->Queue.empty();
      State->Queue.push_back(TJob{std::move(Work), std::move(Done)});
      State->HasWork.store(true, std::memory_order_release);
    }
  }
  if (Refused) {
    Refused(std::make_exception_ptr(EHandOverCancelled()));
    return;
  }
  // A loop asleep in poll sees the job only when woken; one that is running
  // checks the queue before it sleeps again.
  if (Wake) g_main_context_wakeup(Ctx);
}

void TGlibMainThread::Cancel() {
  std::deque<TJob> Abandoned;
  {
    std::lock_guard Guard(State->Lock);
    State->Cancelled = true;
    Abandoned.swap(State->Queue);
    State->HasWork.store(false, std::memory_order_release);
  }
  for (auto& Job : Abandoned)
    if (Job.Done) Job.Done(std::make_exception_ptr(EHandOverCancelled()));
}

}  // namespace

std::unique_ptr<TMainThread> CreateMainThread(GMainContext* Context) {
  return std::make_unique<TGlibMainThread>(Context);
}

}  // namespace zelvio
