#pragma once
// The scanner list source as the small requests see it; the devices layer
// implements it over SANE and the program hands it to every handler.
#include <functional>
#include <string>
#include <vector>

namespace zelvio {

class TScannerList {
 public:
  // The scanners' names. Runs on the source's own thread (never on the
  // caller's); it must not rely on the object that asked still existing.
  using TNamesDone = std::function<void(const std::vector<std::string>& Names)>;

  virtual ~TScannerList() = default;
  // Any thread; returns at once. Discovery may take seconds (network
  // backends): one runs at a time, and every request that arrives while it
  // runs gets its result.
  virtual void GetScannerNamesAsync(TNamesDone Done) = 0;
};

}  // namespace zelvio
