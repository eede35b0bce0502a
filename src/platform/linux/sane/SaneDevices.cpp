/*
 * Counts the live sessions under a lock, so that SANE is started by the first and shut down by the
 * last. Listing the scanners opens a session of its own and copies the names out before that
 * session ends.
 */
#include <sane/sane.h>

#include <mutex>

#include "core/EventLog.h"
#include "devices/SaneDevices.h"

namespace zelvio {

namespace {

std::mutex SessionLock;
int Sessions = 0;
bool SaneUp = false;

}  // namespace

TSaneSession::TSaneSession() {
  std::lock_guard Guard(SessionLock);
  if (Sessions == 0) {
    SANE_Int Version = 0;
    const SANE_Status Status = sane_init(&Version, nullptr);
    SaneUp = Status == SANE_STATUS_GOOD;
    if (!SaneUp)
      ProcessLog().Warning(std::string("SANE could not start: ") + sane_strstatus(Status));
  }
  // A failed start is counted too: sessions opened while this one lives share its failure, and
  // sane_init is tried again only once the count is back at 0.
  ++Sessions;
  Initialised = SaneUp;
}

TSaneSession::~TSaneSession() {
  std::lock_guard Guard(SessionLock);
  if (--Sessions == 0 && SaneUp) {
    sane_exit();
    SaneUp = false;
  }
}

std::vector<std::string> ListSaneDeviceNames() {
  TSaneSession Session;
  if (!Session.Ready()) return {};
  // sane_get_devices returns a list owned by SANE, valid until the next call.
  static std::mutex ListLock;
  std::lock_guard Guard(ListLock);
  const SANE_Device** Devices = nullptr;
  const SANE_Status Status = sane_get_devices(&Devices, SANE_FALSE);
  if (Status != SANE_STATUS_GOOD || Devices == nullptr) {
    ProcessLog().Warning(std::string("Listing scanners failed: ") + sane_strstatus(Status));
    return {};
  }
  std::vector<std::string> Names;
  for (const SANE_Device** D = Devices; *D != nullptr; ++D)
    if ((*D)->name != nullptr) Names.emplace_back((*D)->name);
  return Names;
}

}  // namespace zelvio
