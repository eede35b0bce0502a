#pragma once
// Runs a GLib main loop on a thread of its own that plays the main thread
// for a test, with a TMainThread hand-over attached to it.
#include <glib.h>

#include <memory>
#include <thread>

#include "core/MainThread.h"

namespace zelvio::test {

class TMainLoopThread {
 public:
  TMainLoopThread();
  ~TMainLoopThread();  // cancels pending hand-overs, quits the loop, joins
  TMainThread& Main() { return *Hand; }

 private:
  GMainContext* Context;
  GMainLoop* Loop;
  std::unique_ptr<TMainThread> Hand;
  std::thread Thread;
};

}  // namespace zelvio::test
