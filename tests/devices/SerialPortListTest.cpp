// The serial port list from a sysfs-like folder (no port is ever opened).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/SerialPortList.h"
#include "support/Pty.h"
#include "support/TempDir.h"

using namespace zelvio;
using namespace zelvio::test;
namespace fs = std::filesystem;

namespace {

// A tty entry as the kernel shows it: with a "device" link when hardware is
// behind it, and an optional UART "type".
void AddTty(const TTempDir& Root, const std::string& Name, bool Device,
            const char* Type = nullptr) {
  fs::create_directories(Root / ("devices/" + Name));
  fs::create_directories(Root / "class");
  const std::string Entry = Root / ("class/" + Name);
  fs::create_directory_symlink(Root / ("devices/" + Name), Entry);
  if (Device) {
    fs::create_directories(Root / ("hw/" + Name));
    fs::create_directory_symlink(Root / ("hw/" + Name), Entry + "/device");
  }
  if (Type != nullptr) WriteFile(Entry + "/type", std::string(Type) + "\n");
}

}  // namespace

TEST(SerialPortList, ListsOnlyTtysWithADeviceInNaturalOrder) {
  TTempDir Root;
  AddTty(Root, "console", false);
  AddTty(Root, "ptmx", false);
  AddTty(Root, "tty1", false);
  AddTty(Root, "ttyS10", true, "4");
  AddTty(Root, "ttyS2", true, "4");
  AddTty(Root, "ttyS0", true, "4");
  AddTty(Root, "ttyS3", true, "0");  // a UART slot without hardware
  AddTty(Root, "ttyUSB0", true);
  AddTty(Root, "ttyACM0", true);
  EXPECT_EQ(ListSerialPorts(Root / "class"),
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10",
                                      "/dev/ttyUSB0"}));
}

TEST(SerialPortList, AMachineWithoutSerialPortsGivesAnEmptyList) {
  TTempDir Root;
  AddTty(Root, "tty0", false);
  AddTty(Root, "ttyS0", true, "0");
  EXPECT_TRUE(ListSerialPorts(Root / "class").empty());
  EXPECT_TRUE(ListSerialPorts(Root / "missing").empty());
}

TEST(SerialPortList, ListedTerminalsFollowTheHardware) {
  TTempDir Root, Dir;
  AddTty(Root, "ttyUSB0", true);
  TPty Listed;
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0600), 0);
  // A listed FIFO, a missing path and /dev/null are no terminals; a
  // terminal listed twice is listed once.
  EXPECT_EQ(ListSerialPorts({Listed.SlavePath(), Dir / "fifo", Dir / "missing", "/dev/null",
                             Listed.SlavePath()},
                            Root / "class"),
            (std::vector<std::string>{"/dev/ttyUSB0", Listed.SlavePath()}));
}
