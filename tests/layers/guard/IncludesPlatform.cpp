// Compiled by the platform guard's tests: without ZELVIO_PLATFORM_BUILD (a
// target that does not link the platform layer) the include must stop the
// compile; with it, it must compile.
#include "platform/linux/cups/CupsIpp.h"
