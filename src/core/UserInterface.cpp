#include "core/UserInterface.h"

#include <atomic>

#include "core/EventLog.h"

namespace zelvio {

namespace {
THeadlessUserInterface Headless;
std::atomic<TUserInterface*> Current{&Headless};
}  // namespace

TDialogButton THeadlessUserInterface::ShowMessage(const std::string& Title, const std::string& Text,
                                                  TDialogKind Kind, unsigned Buttons) {
  const TEventType Type = Kind == TDialogKind::dkError     ? TEventType::etError
                          : Kind == TDialogKind::dkWarning ? TEventType::etWarning
                                                           : TEventType::etInfo;
  ProcessLog().Write(Type, Title + ": " + Text);
  if (Buttons & mbOK) return mbOK;
  if (Buttons & mbYes) return mbYes;
  for (unsigned Bit = 1; Bit != 0 && Bit <= mbIgnore; Bit <<= 1)
    if (Buttons & Bit) return static_cast<TDialogButton>(Bit);
  return mbOK;
}

bool THeadlessUserInterface::AskSite(const std::string& SiteKey, bool& Remember) {
  Remember = false;
  ProcessLog().Warning("Refused a connection from \"" +
                       (SiteKey.empty() ? std::string("Unknown Website") : SiteKey) +
                       "\": the site is in neither list and there is no display to ask.");
  return false;
}

TUserInterface& UserInterface() { return *Current.load(std::memory_order_acquire); }

void SetUserInterface(TUserInterface* Ui) {
  Current.store(Ui != nullptr ? Ui : &Headless, std::memory_order_release);
}

}  // namespace zelvio
