#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "platform header"
#endif
#include <cups/cups.h>

#include "printjobs/Job.h"
