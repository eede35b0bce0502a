#pragma once
// The scanners SANE finds.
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
