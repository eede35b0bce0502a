#pragma once
// The start at log-in: the XDG autostart entry "zelvio.desktop" of the user
// ($XDG_CONFIG_HOME, or ~/.config, + "/autostart/"). An entry of the same
// name in a system folder ($XDG_CONFIG_DIRS, or /etc/xdg, + "/autostart/",
// installed by the package) starts the program unless the user's entry
// hides it.
#include <string>

namespace zelvio {

// The user's entry file.
std::string AutoStartEntryFile();

// True when the program starts at log-in: the user's entry exists and is
// not hidden or disabled, or there is none and a system entry exists.
bool AutoStartEnabled();

// On: writes the user's entry, starting Program. Off: removes the user's
// entry, or, when a system entry would start the program, writes one that
// hides it. Throws std::runtime_error when the file cannot be written or
// removed.
void SetAutoStart(bool On, const std::string& Program);

// The entry that starts Program, with Program quoted for the Exec key.
std::string AutoStartEntryText(const std::string& Program);

}  // namespace zelvio
