#pragma once
// Everything that asks or tells the local user goes through this seam: the
// desktop front end implements it with GTK, headless mode decides without a
// person, and tests answer with a double. Main thread only.
#include <string>

namespace zelvio {

enum class TDialogKind { dkWarning, dkError, dkInformation, dkConfirmation, dkPlain };

// Buttons of a message box, combined as a set.
enum TDialogButton : unsigned {
  mbNone = 0,
  mbOK = 1u << 0,
  mbCancel = 1u << 1,
  mbYes = 1u << 2,
  mbNo = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
};

class TUserInterface {
 public:
  virtual ~TUserInterface() = default;
  // A modal message box; returns the button pressed.
  virtual TDialogButton ShowMessage(const std::string& Title, const std::string& Text,
                                    TDialogKind Kind, unsigned Buttons) = 0;
  // The ask dialog for a site in neither list. SiteKey is empty when the
  // origin has no host. Returns true for Allow; Remember tells whether the
  // person ticked "Don't ask again for this site".
  virtual bool AskSite(const std::string& SiteKey, bool& Remember) = 0;
};

// No person to ask: logs what it would have shown, confirms message boxes
// (OK, else Yes, else the first button) and refuses unknown sites.
class THeadlessUserInterface : public TUserInterface {
 public:
  TDialogButton ShowMessage(const std::string& Title, const std::string& Text, TDialogKind Kind,
                            unsigned Buttons) override;
  bool AskSite(const std::string& SiteKey, bool& Remember) override;
};

// The process's user interface; headless until the program sets another.
TUserInterface& UserInterface();
void SetUserInterface(TUserInterface* Ui);

}  // namespace zelvio
