#pragma once
// The question put to the person when a site in neither list connects.
#include <string>

namespace zelvio {

class TWhiteListAskForm {
 public:
  // Main thread. Shows the ask dialog for the origin's site (through the
  // process's user interface); true means allow. When the person ticked
  // "Don't ask again for this site", the answer is stored in the allow or
  // block list. An origin without a host shows "Unknown Website" and can
  // not be remembered.
  static bool AskUser(const std::string& Origin);
};

}  // namespace zelvio
