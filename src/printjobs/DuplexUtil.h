#pragma once
// The pause of a manual two-sided job: a box "Duplex" asks the person to
// turn the printed sheets over, and the printing thread waits until it is
// closed (headless: taken as confirmed and logged).
#include <string>

namespace zelvio {

class TDuplexUtil {
 public:
  // Any thread but the main thread. An empty Text shows the standard text.
  void ShowDuplexMessage(const std::string& Text);
};

}  // namespace zelvio
