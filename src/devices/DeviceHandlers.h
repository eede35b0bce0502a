#pragma once
// The request types of the devices subsystem.
#include "messaging/HandlerRegistry.h"

namespace zelvio {

// Routes "serial" to TSerialHandler and "scan_job" to TScanJobHandler, and
// takes their time-outs from the settings when they are loaded
// ("SerialOpenTimeoutSeconds", "ScanTimeoutSeconds").
void RegisterDeviceHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
