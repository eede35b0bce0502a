/*
 * Reduces an origin to its site key, asks the user interface about that key, and stores a
 * remembered answer before passing it on.
 */
#include "server/WhiteListForm.h"

#include "core/UserInterface.h"
#include "server/SiteLists.h"

namespace zelvio {

void TWhiteListAskForm::AskUser(const std::string& Origin, std::function<void(bool Allow)> Done) {
  const std::string Key = SiteKey(Origin);
  UserInterface().AskSiteAsync(Key, [Key, Done = std::move(Done)](bool Allow, bool Remember) {
    if (Remember && !Key.empty()) RememberSite(Key, Allow);
    if (Done) Done(Allow);
  });
}

}  // namespace zelvio
