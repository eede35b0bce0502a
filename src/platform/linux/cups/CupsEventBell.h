#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// A doorbell for the watchers: a CUPS subscription whose events CUPS pushes
// through its D-Bus notifier (notify-recipient-uri "dbus://") onto the
// system bus, where this object listens for the notifier's signals and
// rings (Ring) at each one; the watchers then read their own subscriptions
// at once instead of waiting for their next read. Where there is no system
// bus, or CUPS cannot reach it, nothing rings and the watchers keep
// reading by themselves.
//
// Threads: Start and Stop on the owner's thread; Ring on the bell's own
// thread (a GLib main loop of its own), which it must not block.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/EventLog.h"

typedef struct _GMainContext GMainContext;  // NOLINT(bugprone-reserved-identifier)
typedef struct _GMainLoop GMainLoop;        // NOLINT(bugprone-reserved-identifier)

namespace zelvio {

class TCupsEventBell {
 public:
  TCupsEventBell(TEventLog& Log, std::function<void()> Ring);
  ~TCupsEventBell();  // Stop()
  TCupsEventBell(const TCupsEventBell&) = delete;
  TCupsEventBell& operator=(const TCupsEventBell&) = delete;

  // Connects to the system bus and subscribes in the background.
  void Start();
  // Ends the loop, joins the thread and cancels the CUPS subscription.
  void Stop();
  // True once signals are listened for and CUPS sends them.
  bool Listening() const { return Live.load(); }
  // How often it rang (tests).
  unsigned Rings() const { return RingCount.load(); }

 private:
  void Run();
  TEventLog& Log;
  std::function<void()> OnRing;
  GMainContext* Context = nullptr;
  GMainLoop* Loop = nullptr;
  std::thread Thread;
  std::atomic<bool> Live{false};
  std::atomic<unsigned> RingCount{0};

 public:
  // Called by the signal handler.
  void Rang();
};

}  // namespace zelvio
