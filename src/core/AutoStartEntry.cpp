#include "core/AutoStartEntry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/AtomicFile.h"
#include "core/KorUtils.h"

namespace zelvio {

namespace {

const char* const EntryName = "autostart/zelvio.desktop";

std::string Env(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value != nullptr ? Value : "";
}

std::string WithSlash(std::string Path) {
  if (!Path.empty() && Path.back() != '/') Path += '/';
  return Path;
}

// The system entries, most important first.
std::vector<std::string> SystemEntryFiles() {
  std::string Dirs = Env("XDG_CONFIG_DIRS");
  if (Dirs.empty()) Dirs = "/etc/xdg";
  std::vector<std::string> Files;
  std::istringstream Parts(Dirs);
  for (std::string Dir; std::getline(Parts, Dir, ':');)
    if (!Dir.empty()) Files.push_back(WithSlash(Dir) + EntryName);
  return Files;
}

bool SystemEntryExists() {
  std::error_code Ec;
  for (const auto& F : SystemEntryFiles())
    if (std::filesystem::exists(F, Ec)) return true;
  return false;
}

// "Key=true" among the entry's lines, ignoring blanks around the "=".
bool HasTrueKey(const std::string& Text, const std::string& Key) {
  std::istringstream Lines(Text);
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Eq = Line.find('=');
    if (Eq != std::string::npos && Trim(Line.substr(0, Eq)) == Key)
      return AsciiLower(Trim(Line.substr(Eq + 1))) == "true";
  }
  return false;
}

bool HasFalseKey(const std::string& Text, const std::string& Key) {
  std::istringstream Lines(Text);
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Eq = Line.find('=');
    if (Eq != std::string::npos && Trim(Line.substr(0, Eq)) == Key)
      return AsciiLower(Trim(Line.substr(Eq + 1))) == "false";
  }
  return false;
}

}  // namespace

std::string AutoStartEntryFile() {
  std::string Base = Env("XDG_CONFIG_HOME");
  if (Base.empty()) Base = WithSlash(Env("HOME").empty() ? "/" : Env("HOME")) + ".config";
  return WithSlash(Base) + EntryName;
}

bool AutoStartEnabled() {
  const std::string File = AutoStartEntryFile();
  std::error_code Ec;
  if (!std::filesystem::exists(File, Ec)) return SystemEntryExists();
  std::string Text;
  try {
    Text = ReadWholeFile(File);
  } catch (const std::exception&) {
    return false;
  }
  return !HasTrueKey(Text, "Hidden") && !HasFalseKey(Text, "X-GNOME-Autostart-enabled");
}

std::string AutoStartEntryText(const std::string& Program) {
  // The Exec key's quoting: the program in double quotes, with ", `, $ and a
  // backslash escaped by a backslash; the desktop file's own escaping doubles the
  // backslashes again.
  std::string Quoted = "\"";
  for (const char Ch : Program) {
    if (Ch == '"' || Ch == '`' || Ch == '$') Quoted += "\\";
    if (Ch == '\\') Quoted += "\\\\\\";
    if (Ch == '%') Quoted += '%';  // a literal % of a field code
    Quoted += Ch;
  }
  Quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Zelvio\n"
         "Comment=Starts the Zelvio service in the tray when you log in\n"
         "Exec=" +
         Quoted +
         "\n"
         "Icon=zelvio\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void SetAutoStart(bool On, const std::string& Program) {
  const std::string File = AutoStartEntryFile();
  if (On || SystemEntryExists()) {
    ForceDirectories(std::filesystem::path(File).parent_path().string());
    WriteFileAtomically(File,
                        On ? AutoStartEntryText(Program)
                           : "[Desktop Entry]\nType=Application\nName=Zelvio\nHidden=true\n",
                        0644);
    return;
  }
  if (unlink(File.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("Unable to remove \"" + File + "\": " + std::strerror(errno));
}

}  // namespace zelvio
