/*
 * Reads and sets a terminal's speed through termios2 ioctls, keeping its other settings.
 */
#include "platform/linux/serial/SerialSpeed.h"

#include <cerrno>

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zelvio {

int SetLineSpeed(int Fd, uint32_t Speed) {
  struct termios2 T {};
  if (ioctl(Fd, TCGETS2, &T) != 0) return errno;
  // Input speed has its own bits, IBSHIFT higher, so both fields are cleared first.
  T.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  T.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  T.c_ispeed = Speed;
  T.c_ospeed = Speed;
  return ioctl(Fd, TCSETS2, &T) == 0 ? 0 : errno;
}

uint32_t LineSpeed(int Fd) {
  struct termios2 T {};
  return ioctl(Fd, TCGETS2, &T) == 0 ? T.c_ospeed : 0;
}

}  // namespace zelvio
