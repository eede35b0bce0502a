#pragma once
// The request types of the devices subsystem.
#include "messaging/HandlerRegistry.h"

namespace zelvio {

// Routes "serial" to TSerialHandler and "scan_job" to TScanJobHandler. Their
// settings reach them through THandlerServices::Devices.
void RegisterDeviceHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
