/*
 * Puts GTK on the shared Xvfb display and lets tests turn its main loop, find widgets and close
 * windows from outside. DesktopReady has to succeed before GTK widgets are made or the loop is
 * turned. RequestClose instead opens an X connection of its own, so its request reaches the window
 * as another program's would.
 */
#include "DesktopFixture.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdlib>

#include "support/Xvfb.h"

namespace zelvio::test {

const std::string& DesktopDisplay() { return SharedXvfb().Display(); }

bool DesktopReady() {
  static const bool Ready = [] {
    if (DesktopDisplay().empty()) return false;
    // GTK picks its display and backend while initialising, so these settings must come before
    // gtk_init_check.
    setenv("DISPLAY", DesktopDisplay().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return Ready;
}

void Pump(int Ms, const bool* Done) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (std::chrono::steady_clock::now() < Deadline && !(Done && *Done)) {
    // The turn does not block, so the deadline is tested again soon; the 2 ms sleep keeps an idle
    // loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

bool PumpUntil(const std::function<bool()>& Done, int Ms) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Done()) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

GtkWidget* FindWidget(GtkWidget* Root, const std::string& Name) {
  if (Root == nullptr) return nullptr;
  if (Name == gtk_widget_get_name(Root)) return Root;
  if (!GTK_IS_CONTAINER(Root)) return nullptr;
  GtkWidget* Found = nullptr;
  GList* Children = gtk_container_get_children(GTK_CONTAINER(Root));
  for (GList* L = Children; L != nullptr && Found == nullptr; L = L->next)
    Found = FindWidget(GTK_WIDGET(L->data), Name);
  // The caller owns the list but not the widgets in it, so only the list is freed.
  g_list_free(Children);
  return Found;
}

std::string XWindowId(GtkWidget* Window) {
  GdkWindow* W = gtk_widget_get_window(Window);
  return W != nullptr ? std::to_string(gdk_x11_window_get_xid(W)) : "";
}

void RequestClose(const std::string& DisplayName, const std::string& WindowId) {
  ::Display* D = XOpenDisplay(DisplayName.c_str());
  if (D == nullptr) return;
  XEvent Event{};
  Event.xclient.type = ClientMessage;
  Event.xclient.window = std::stoul(WindowId);
  Event.xclient.message_type = XInternAtom(D, "WM_PROTOCOLS", False);
  Event.xclient.format = 32;
  Event.xclient.data.l[0] = static_cast<long>(XInternAtom(D, "WM_DELETE_WINDOW", False));
  Event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, X delivers the event to the client that created the window.
  XSendEvent(D, Event.xclient.window, False, NoEventMask, &Event);
  XCloseDisplay(D);
}

}  // namespace zelvio::test
