#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// Line speeds through termios2, which takes any number of bits per second
// (BOTHER). Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <cstdint>

namespace zelvio {

// Sets both speeds of the terminal Fd to Speed; 0 or the errno.
int SetLineSpeed(int Fd, uint32_t Speed);
// The output speed of the terminal Fd; 0 when it cannot be read.
uint32_t LineSpeed(int Fd);

}  // namespace zelvio
