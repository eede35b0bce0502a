#include "printjobs/DuplexUtil.h"

#include "core/UserInterface.h"

namespace zelvio {

void TDuplexUtil::ShowDuplexMessage(const std::string& Text) {
  static const char* const Standard =
      "First half of the print job has been printed.\r\nPlease flip over the printed papers for "
      "the second side printing and then click [OK].";
  // Shown by the main thread; the printing thread waits for the OK.
  ShowMessageAndWait(Main, Ui, "Duplex", Text.empty() ? std::string(Standard) : Text,
                     TDialogKind::dkInformation, mbOK);
}

}  // namespace zelvio
