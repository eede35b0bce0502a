#pragma once
// The scanners SANE finds.
// Declared here, defined in the platform layer (platform/linux/sane/).
#include <memory>
#include <string>
#include <vector>

namespace zelvio {

// Keeps SANE initialised while it lives. SANE is initialised by the first
// session of the process and left (sane_exit) when the last one ends, so
// that listing devices never pulls SANE from under a running scan. Any thread.
class TSaneSession {
 public:
  TSaneSession();
  ~TSaneSession();
  TSaneSession(const TSaneSession&) = delete;
  TSaneSession& operator=(const TSaneSession&) = delete;
  // False when sane_init failed (no device can be used then).
  bool Ready() const { return Initialised; }

 private:
  bool Initialised = false;
};

// Any thread. The device names ("test:0") of every scanner SANE lists, local
// and network, in SANE's order; empty when SANE finds none or fails.
std::vector<std::string> ListSaneDeviceNames();

}  // namespace zelvio

namespace zelvio {

// One frame a scanner delivered: rows of Width pixels, each 1 (grey) or 3
// (RGB) samples of 8 bits, top row first.
struct TScanFrame {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  double ResolutionX = 0;  // dots per inch, 0 when unknown
  double ResolutionY = 0;
  std::string Pixels;
};

// One open scanner. Created on any thread, then used by one thread; Cancel
// may be called from another thread at any time.
class TScanSource {
 public:
  virtual ~TScanSource() = default;
  // Reads one frame. Throws std::runtime_error with the reason.
  virtual TScanFrame Read() = 0;
  // Makes a Read in progress give up soon. Any thread.
  virtual void Cancel() = 0;
};

// Opens the scanner SANE lists under exactly Name (letter case counts) and
// sets its mode ("Gray" or "Color") and resolution in both directions.
// Throws std::runtime_error: "Cannot find device '" + Name + "'" when no
// scanner has that name, or the reason the scanner refused.
std::unique_ptr<TScanSource> OpenSaneScanner(const std::string& Name, bool Color, int Resolution);

// The frame as a file: JPEG (quality 90) or PNG, with its resolution in the
// file (JFIF density, PNG pHYs). Throws std::runtime_error.
std::string EncodeScanFrame(const TScanFrame& Frame, bool Png);

}  // namespace zelvio
