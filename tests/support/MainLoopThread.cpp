/*
 * Gives a test a running GLib loop on a second thread, started before the constructor returns and
 * stopped before anything it uses is freed.
 */
#include "support/MainLoopThread.h"

#include <future>

namespace zelvio::test {

TMainLoopThread::TMainLoopThread()
    : Context(g_main_context_new()),
      Loop(g_main_loop_new(Context, FALSE)),
      Hand(CreateMainThread(Context)) {
  std::promise<void> Started;
  auto Ready = Started.get_future();
  Thread = std::thread([this, &Started] {
    g_main_context_push_thread_default(Context);
    // An idle source runs only inside the loop, so its signal proves the loop is running; a quit
    // sent earlier would be lost.
    GSource* Idle = g_idle_source_new();
    g_source_set_callback(
        Idle,
        [](gpointer P) -> gboolean {
          static_cast<std::promise<void>*>(P)->set_value();
          return G_SOURCE_REMOVE;
        },
        &Started, nullptr);
    g_source_attach(Idle, Context);
    g_source_unref(Idle);
    g_main_loop_run(Loop);
    g_main_context_pop_thread_default(Context);
  });
  Ready.wait();
}

TMainLoopThread::~TMainLoopThread() {
  Hand->Cancel();
  g_main_loop_quit(Loop);
  Thread.join();
  // Freed only after the join, since the loop's thread may use it until then.
  Hand.reset();
  g_main_loop_unref(Loop);
  g_main_context_unref(Context);
}

}  // namespace zelvio::test
