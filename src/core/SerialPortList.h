#pragma once
// The serial ports of the machine.
// Declared here, defined in the platform layer (platform/linux/SerialPortList.cpp).
#include <string>
#include <vector>

namespace zelvio {

// Any thread. The tty devices under SysClassTty that have a device behind
// them (a "device" entry), as "/dev/<name>" paths in natural order (ttyS2
// before ttyS10). Legacy UART slots the kernel keeps without hardware
// ("type" reads 0) are left out. No port is opened. Empty when the folder
// cannot be read.
std::vector<std::string> ListSerialPorts(const std::string& SysClassTty = "/sys/class/tty");

// The same, then those of ExtraDevicePaths (the setting) that name a
// terminal, as they are written, unless they name a port listed already.
std::vector<std::string> ListSerialPorts(const std::vector<std::string>& ExtraDevicePaths,
                                         const std::string& SysClassTty = "/sys/class/tty");

}  // namespace zelvio
