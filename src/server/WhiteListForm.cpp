#include "server/WhiteListForm.h"

#include "core/UserInterface.h"
#include "server/SiteLists.h"

namespace zelvio {

bool TWhiteListAskForm::AskUser(const std::string& Origin) {
  const std::string Key = SiteKey(Origin);
  bool Remember = false;
  const bool Allow = UserInterface().AskSite(Key, Remember);
  if (Remember && !Key.empty()) RememberSite(Key, Allow);
  return Allow;
}

}  // namespace zelvio
