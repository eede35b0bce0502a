#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// Opening and writing device descriptors: shared by the serial and the
// parallel port.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelvio {

// Writes every byte to Fd, continuing after short writes and waiting (poll,
// 100 ms at a time) while the device takes nothing. Returns 0, the errno of
// a failed write, ECANCELED when Cancelled (may be null) became true, or
// ETIMEDOUT when no byte was taken for StallLimit. A reader that went away
// gives EPIPE, never the signal SIGPIPE.
int WriteAll(int Fd, const void* Data, size_t Size, const std::atomic<bool>* Cancelled,
             std::optional<std::chrono::milliseconds> StallLimit);

// The text of a system error number.
const char* ErrorText(int Code);

// The hardware a page may open without the person listing it.
enum class TDeviceClass {
  // A tty with a device behind it in sysfs (USB serial, CDC ACM, UARTs,
  // Bluetooth RFCOMM): never pseudo-terminals, consoles or /dev/tty.
  dcSerial,
  // A printer-class character device (/dev/usb/lpN, /dev/lpN).
  dcPrinter,
};

struct TDeviceOpen {
  int Fd = -1;
  // When Fd is -1: the errno of the failed open, or 0 with Refused set.
  int Error = 0;
  // The path names something that may not be opened: Reason says why.
  bool Refused = false;
  std::string Reason;
};

// Opens Path with Flags when what it names (symlinks followed) is a device
// of Class, or the very file one of Extra names (symlinks resolved there
// too). Nothing is opened for the check itself: the file is taken with
// O_PATH, checked, and opened through that handle, so that a symlink
// changed meanwhile cannot lead elsewhere; the opened descriptor is checked
// again against what was allowed.
TDeviceOpen OpenAllowedDevice(const std::string& Path, int Flags, TDeviceClass Class,
                              const std::vector<std::string>& Extra);

// Whether the character device number Dev is a tty with hardware behind it,
// told from sysfs without opening anything.
bool IsSerialHardware(unsigned long Dev);
// Whether the character device Dev is a tty of any kind (pseudo-terminals
// included).
bool IsTerminalDevice(unsigned long Dev);

}  // namespace zelvio
