/*
 * Turns an origin into a site key, has the user interface ask about it, stores the answer when
 * that is wanted and possible, and passes both results on.
 */
#include "server/WhiteListForm.h"

#include "core/UserInterface.h"
#include "server/SiteLists.h"

namespace zelvio {

void TWhiteListAskForm::AskUser(TUserInterface& Ui, const std::string& Origin,
                                std::function<void(bool Allow, bool Remembered)> Done) {
  const std::string Key = SecureOrigin(Origin) ? SiteKey(Origin) : std::string();
  Ui.AskSiteAsync(Key, [Key, Done = std::move(Done)](bool Allow, bool Remember) {
    const bool Remembered = Remember && !Key.empty() && RememberSite(Key, Allow);
    if (Done) Done(Allow, Remembered);
  });
}

}  // namespace zelvio
