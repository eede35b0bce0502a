#pragma once
// GTK in the test process, on the test program's private Xvfb display.
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace zelvio::test {

// Starts the shared Xvfb and initialises GTK on it once; false when there
// is no display to show windows on.
bool DesktopReady();
const std::string& DesktopDisplay();

// Runs the default main context for Ms milliseconds (or until Done is true).
void Pump(int Ms, const bool* Done = nullptr);
// Runs the default main context until Done() or Ms have passed; Done() held.
bool PumpUntil(const std::function<bool()>& Done, int Ms = 10000);

// The widget named Name inside Root (itself included), or null.
GtkWidget* FindWidget(GtkWidget* Root, const std::string& Name);

// X window id (decimal, as xdotool prints it) of a realised GTK window.
std::string XWindowId(GtkWidget* Window);

// Asks the window to close the way a window manager's close button does
// (WM_DELETE_WINDOW).
void RequestClose(const std::string& Display, const std::string& WindowId);

}  // namespace zelvio::test
