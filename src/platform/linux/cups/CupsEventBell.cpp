#include "platform/linux/cups/CupsEventBell.h"

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/cups/CupsEvents.h"

namespace zelvio {

namespace {

// Every event the watchers follow.
const std::vector<std::string> BellEvents = {
    "job-created",     "job-state-changed",     "job-progress",
    "job-completed",   "printer-added",         "printer-modified",
    "printer-deleted", "printer-state-changed", "job-config-changed"};

// The CUPS notifier's signals.
const char* const NotifierInterface = "org.cups.cupsd.Notifier";
const char* const NotifierPath = "/org/cups/cupsd/Notifier";

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer Self) {
  static_cast<TCupsEventBell*>(Self)->Rang();
}

}  // namespace

TCupsEventBell::TCupsEventBell(TEventLog& EventLog, std::function<void()> Ring)
    : Log(EventLog), OnRing(std::move(Ring)) {}

TCupsEventBell::~TCupsEventBell() { Stop(); }

void TCupsEventBell::Rang() {
  ++RingCount;
  if (OnRing) OnRing();
}

void TCupsEventBell::Start() {
  if (Thread.joinable()) return;
  Context = g_main_context_new();
  Loop = g_main_loop_new(Context, FALSE);
  Thread = std::thread([this] { Run(); });
}

void TCupsEventBell::Stop() {
  if (!Thread.joinable()) return;
  // Quit from inside the loop: a quit before the loop runs would be lost.
  GSource* Quit = g_idle_source_new();
  g_source_set_callback(
      Quit,
      [](gpointer L) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(L));
        return G_SOURCE_REMOVE;
      },
      Loop, nullptr);
  g_source_attach(Quit, Context);
  g_source_unref(Quit);
  Thread.join();
  g_main_loop_unref(Loop);
  g_main_context_unref(Context);
  Loop = nullptr;
  Context = nullptr;
  Live = false;
}

void TCupsEventBell::Run() {
  g_main_context_push_thread_default(Context);
  GError* Error = nullptr;
  // A connection of its own (the shared one ends the process when the bus
  // goes away).
  GDBusConnection* Bus = nullptr;
  if (gchar* Address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &Error)) {
    Bus = g_dbus_connection_new_for_address_sync(
        Address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &Error);
    g_free(Address);
  }
  if (Bus != nullptr) g_dbus_connection_set_exit_on_close(Bus, FALSE);
  guint Subscription = 0;
  TCupsSubscription Cups(BellEvents, std::chrono::seconds(3), "dbus://");
  GSource* Renew = nullptr;
  if (Bus == nullptr) {
    Log.Info(std::string("CUPS events by D-Bus: no system bus (") +
             (Error != nullptr ? Error->message : "unknown") + "); the watchers poll");
    g_clear_error(&Error);
  } else {
    Subscription = g_dbus_connection_signal_subscribe(
        Bus, nullptr, NotifierInterface, nullptr, NotifierPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        OnSignal, this, nullptr);
    std::string Text;
    bool Lost = false;
    if (Cups.Open(Text, Lost)) {
      Live = true;
      // The lease is renewed now and then, on this thread.
      Renew = g_timeout_source_new_seconds(60);
      g_source_set_callback(
          Renew,
          [](gpointer C) -> gboolean {
            static_cast<TCupsSubscription*>(C)->KeepAlive();
            return G_SOURCE_CONTINUE;
          },
          &Cups, nullptr);
      g_source_attach(Renew, Context);
    } else {
      Log.Info("CUPS events by D-Bus: " + Text + "; the watchers poll");
    }
  }
  g_main_loop_run(Loop);
  if (Renew != nullptr) {
    g_source_destroy(Renew);
    g_source_unref(Renew);
  }
  Cups.Cancel();
  if (Bus != nullptr) {
    if (Subscription != 0) g_dbus_connection_signal_unsubscribe(Bus, Subscription);
    g_object_unref(Bus);
  }
  g_main_context_pop_thread_default(Context);
}

}  // namespace zelvio
