#pragma once
// A private X display for tests that show windows: Xvfb on a free display
// number, with helpers around xdotool and ImageMagick's import.
#include <string>
#include <vector>

namespace zelvio::test {

class TXvfb {
 public:
  // Starts Xvfb (1024x768x24, no TCP); Display() is empty when it could not
  // start.
  TXvfb();
  ~TXvfb();  // stops it
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;
  const std::string& Display() const { return Name; }

 private:
  int Pid = -1;
  std::string Name;
};

// One display shared by the whole test program, started on first use.
const TXvfb& SharedXvfb();

// Runs a command line through /bin/sh with DISPLAY set to Display;
// returns its standard output (trailing line breaks removed) and sets
// ExitCode when given.
std::string RunOnDisplay(const std::string& Display, const std::string& Command,
                         int* ExitCode = nullptr);

// The visible windows whose title is Title exactly, waiting up to
// TimeoutMs for at least one; their X window ids.
std::vector<std::string> WaitForWindows(const std::string& Display, const std::string& Title,
                                        int TimeoutMs);

// The artefacts folder for screenshots: ZELVIO_BINARY_DIR/artifacts.
std::string ArtifactsFolder();

// Saves a screenshot of Window (an X window id) to ArtifactsFolder()/Name;
// returns the path, or "" when import failed.
std::string SaveScreenshot(const std::string& Display, const std::string& Window,
                           const std::string& Name);

}  // namespace zelvio::test
