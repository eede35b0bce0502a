#pragma once
// The pictures of the desktop shell, drawn with cairo: the three tray icons
// (ImageList1) and the about window's picture (Image1).
#include <cairo.h>

#include <array>
#include <string>

namespace zelvio {

// ImageList1's indices: 0 running, 1 receiving data, 2 waiting for the port.
enum TTrayImage { tiRunning = 0, tiReceivingData = 1, tiWaitingForPort = 2 };

// Draws tray icon Index into a Size x Size square at the origin.
void DrawTrayIcon(cairo_t* Cr, double Size, int Index);

// Writes the three tray icons as PNG files into Folder (created when
// missing) and returns their paths by index. Throws std::runtime_error.
std::array<std::string, 3> WriteTrayIcons(const std::string& Folder);

// The about window's picture, Width x Height; the caller destroys it.
cairo_surface_t* DrawAboutPicture(int Width, int Height);

}  // namespace zelvio
