#pragma once
// The question put to the person when a site in neither list connects.
#include <functional>
#include <string>

namespace zelvio {

class TUserInterface;

class TWhiteListAskForm {
 public:
  // Main thread. Shows the ask dialog for the origin's site through Ui
  // and returns at once; Done gets the answer on
  // the main thread (true means allow), possibly before AskUser returns.
  // When the person ticked "Don't ask again for this site", the answer is
  // stored in the allow or block list first. An origin without a host shows
  // "Unknown Website" and can not be remembered; neither can a page that
  // is not a SecureOrigin (its host's allowance would not serve it).
  // Remembered tells whether the answer was stored for good.
  static void AskUser(TUserInterface& Ui, const std::string& Origin,
                      std::function<void(bool Allow, bool Remembered)> Done);
};

}  // namespace zelvio
