#include "core/MainThread.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <unordered_set>

namespace zelvio {

namespace {

struct TJob {
  std::function<void()> Work;
  TMainThread::TCompletion Done;
  // Whoever flips this first (the main loop or Cancel) completes the job.
  std::atomic<bool> Claimed{false};
};

std::atomic<TMainThread*> TheMainThread{nullptr};

}  // namespace

struct TMainThread::TState {
  std::mutex Lock;
  bool Cancelled = false;
  std::unordered_set<std::shared_ptr<TJob>> Pending;
};

namespace {

struct TSourceData {
  std::shared_ptr<TJob> Job;
  std::function<void(const std::shared_ptr<TJob>&)> Forget;
};

}  // namespace

TMainThread::TMainThread(GMainContext* Context)
    : Ctx(Context != nullptr ? g_main_context_ref(Context)
                             : g_main_context_ref(g_main_context_default())),
      State(std::make_shared<TState>()) {}

TMainThread::~TMainThread() {
  Cancel();
  g_main_context_unref(Ctx);
}

void TMainThread::Post(std::function<void()> Work, TCompletion Done) {
  auto Job = std::make_shared<TJob>();
  Job->Work = std::move(Work);
  Job->Done = std::move(Done);
  bool Accepted;
  {
    std::lock_guard Guard(State->Lock);
    Accepted = !State->Cancelled;
    if (Accepted) State->Pending.insert(Job);
  }
  if (!Accepted) {
    Job->Claimed.store(true, std::memory_order_release);
    if (Job->Done) Job->Done(std::make_exception_ptr(EHandOverCancelled()));
    return;
  }

  // An idle source on the main context: g_main_context_invoke would run the
  // work right here when the loop happens not to be running.
  auto* Data = new TSourceData{Job, {}};
  std::weak_ptr<TState> WeakState = State;
  Data->Forget = [WeakState](const std::shared_ptr<TJob>& J) {
    if (auto S = WeakState.lock()) {
      std::lock_guard Guard(S->Lock);
      S->Pending.erase(J);
    }
  };
  GSource* Source = g_idle_source_new();
  g_source_set_priority(Source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      Source,
      [](gpointer P) -> gboolean {
        auto* D = static_cast<TSourceData*>(P);
        auto J = D->Job;
        if (!J->Claimed.exchange(true, std::memory_order_acq_rel)) {
          D->Forget(J);
          std::exception_ptr Error;
          try {
            if (J->Work) J->Work();
          } catch (...) {
            Error = std::current_exception();
          }
          if (J->Done) J->Done(Error);
        }
        return G_SOURCE_REMOVE;
      },
      Data, [](gpointer P) { delete static_cast<TSourceData*>(P); });
  g_source_attach(Source, Ctx);
  g_source_unref(Source);
}

void TMainThread::Invoke(const std::function<void()>& Work) {
  if (IsMainThread()) {
    Work();
    return;
  }
  auto Promise = std::make_shared<std::promise<void>>();
  auto Future = Promise->get_future();
  Post(Work, [Promise](std::exception_ptr Error) {
    if (Error)
      Promise->set_exception(Error);
    else
      Promise->set_value();
  });
  Future.get();
}

void TMainThread::Cancel() {
  std::unordered_set<std::shared_ptr<TJob>> Abandoned;
  {
    std::lock_guard Guard(State->Lock);
    State->Cancelled = true;
    Abandoned.swap(State->Pending);
  }
  for (const auto& Job : Abandoned)
    if (!Job->Claimed.exchange(true, std::memory_order_acq_rel) && Job->Done)
      Job->Done(std::make_exception_ptr(EHandOverCancelled()));
}

bool TMainThread::IsMainThread() const { return g_main_context_is_owner(Ctx) != FALSE; }

TMainThread* MainThread() { return TheMainThread.load(std::memory_order_acquire); }

void SetMainThread(TMainThread* Main) { TheMainThread.store(Main, std::memory_order_release); }

}  // namespace zelvio
