#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "platform header"
#endif
