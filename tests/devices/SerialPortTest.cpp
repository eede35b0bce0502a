// The termios serial port on pseudo-terminals, listed as extra device paths
// as the setting lists them (never on a real port: the machine's ttyS0 is
// the kernel console). A pty keeps the speed, the stop
// bits and the flow-control flags, but not data bits or parity, and has no
// modem lines, so those are not checked here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "devices/SerialPort.h"
#include "platform/linux/serial/SerialSpeed.h"
#include "support/Pty.h"
#include "support/TempDir.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

TEST(SerialPortTest, AppliesTheLineSettings) {
  const struct {
    TSerialSettings Settings;
    uint32_t Speed;
    bool TwoStopBits, RtsCts, XonXoff;
  } Cases[] = {
      {{9600, db8bits, pNone, sbOne, fcNone}, 9600, false, false, false},
      // No B constant for 250000: set through termios2.
      {{250000, db7bits, pEven, sbTwo, fcHardware}, 250000, true, true, false},
      {{115200, db5bits, pMark, sbOneAndHalf, fcXonXoff}, 115200, true, false, true},
      {{19200, db8bits, pSpace, sbOne, fcNoneAlso}, 19200, false, false, false},
  };
  for (const auto& Case : Cases) {
    TPty Pty;
    auto Port = CreateSerialPort({Pty.SlavePath()});
    Port->Open(Pty.SlavePath(), Case.Settings);
    ASSERT_TRUE(Port->IsOpen());
    termios T{};
    // Terminal ioctls on the master act on the slave's settings.
    ASSERT_EQ(tcgetattr(Pty.Master(), &T), 0);
    SCOPED_TRACE(Case.Speed);
    EXPECT_EQ(LineSpeed(Pty.Master()), Case.Speed);
    EXPECT_EQ((T.c_cflag & CSTOPB) != 0, Case.TwoStopBits);
    EXPECT_EQ((T.c_cflag & CRTSCTS) != 0, Case.RtsCts);
    EXPECT_EQ((T.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), Case.XonXoff);
    // Raw: no echo, no line editing, no output processing.
    EXPECT_EQ(T.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(T.c_oflag & OPOST, 0u);
    EXPECT_NE(T.c_cflag & CLOCAL, 0u);
    EXPECT_NE(T.c_cflag & CREAD, 0u);
  }
}

TEST(SerialPortTest, CarriesBytesBothWaysUnchanged) {
  TPty Pty;
  auto Port = CreateSerialPort({Pty.SlavePath()});
  Port->Open(Pty.SlavePath(), {});
  std::string Bytes = std::string("line\r\nnext\n\0\x11\x13\xff", 15);
  // More than the pty buffers at once, so that writing must wait for room.
  for (int I = 0; Bytes.size() < 300000; ++I) Bytes += static_cast<char>(I * 31);
  std::string Got;
  std::thread Reader([&] { Got = Pty.ReadMaster(Bytes.size()); });
  Port->Write(Bytes.data(), Bytes.size());
  Port->Drain();
  Reader.join();
  EXPECT_TRUE(Got == Bytes) << Got.size() << " of " << Bytes.size() << " bytes arrived";

  char Buffer[16];
  EXPECT_EQ(Port->Read(Buffer, sizeof Buffer, std::chrono::milliseconds(20)), 0u);
  Pty.WriteMaster("ok\r\n");
  std::string In;
  for (int Try = 0; Try < 50 && In.size() < 4; ++Try)
    In.append(Buffer, Port->Read(Buffer, sizeof Buffer, std::chrono::milliseconds(100)));
  EXPECT_EQ(In, "ok\r\n");
  Port->Close();
  EXPECT_FALSE(Port->IsOpen());
  EXPECT_THROW(Port->Write("x", 1), ESerialPort);
}

TEST(SerialPortTest, AWriteHeldByFlowControlGivesUp) {
  TPty Pty;
  auto Port = CreateSerialPort({Pty.SlavePath()});
  Port->Open(Pty.SlavePath(), {});
  // Nobody reads the master: the line fills up and takes nothing more.
  const std::string Bytes(1 << 20, 'x');
  std::atomic<bool> Cancelled{false};
  try {
    Port->Write(Bytes.data(), Bytes.size(), &Cancelled, std::chrono::milliseconds(200));
    ADD_FAILURE() << "the write never stalled";
  } catch (const ESerialPort& E) {
    EXPECT_EQ(E.Code, ETIMEDOUT);
  }
  std::thread Stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Cancelled = true;
  });
  try {
    Port->Write(Bytes.data(), Bytes.size(), &Cancelled);
    ADD_FAILURE() << "the write was not cancelled";
  } catch (const ESerialPort& E) {
    EXPECT_EQ(E.Code, ECANCELED);
  }
  Stop.join();
}

TEST(SerialPortTest, OpensOnlySerialHardwareAndListedPaths) {
  TTempDir Dir;
  WriteFile(Dir / "file", "keep me");
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0600), 0);
  TPty Shell, Listed;
  // A link to a listed device is that device; a link to another is not.
  std::filesystem::create_symlink(Listed.SlavePath(), Dir / "listed-link");
  std::filesystem::create_symlink(Shell.SlavePath(), Dir / "shell-link");
  const std::vector<std::string> Extra = {Listed.SlavePath(), Dir / "fifo", Dir / "file"};
  const struct {
    std::string Path;
    bool Opens, OpenFailed;
  } Cases[] = {
      {Shell.SlavePath(), false, false},  // the person's own terminal
      {"/dev/tty", false, false},         {"/dev/console", false, false},
      {"/dev/tty0", false, false},        {"/dev/ptmx", false, false},
      {"/dev/null", false, false},  // a character device, but no serial line
      {Dir / "shell-link", false, false}, {Dir / "fifo", false, false},  // listed, but no terminal
      {Dir / "file", false, false},       {Dir.Path(), false, false},
      {Dir / "missing", false, true},     {Listed.SlavePath(), true, false},
      {Dir / "listed-link", true, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Path);
    auto Port = CreateSerialPort(Extra);
    try {
      Port->Open(Case.Path, {});
      EXPECT_TRUE(Case.Opens) << "opened";
      EXPECT_TRUE(Port->IsOpen());
    } catch (const ESerialPort& E) {
      EXPECT_FALSE(Case.Opens) << E.what();
      EXPECT_EQ(E.OpenFailed, Case.OpenFailed) << E.what();
      if (!Case.OpenFailed) {
        EXPECT_STREQ(E.what(), "not a serial device");
      }
      EXPECT_FALSE(Port->IsOpen());
    }
  }
  EXPECT_EQ(ReadFile(Dir / "file"), "keep me");
}

TEST(SerialPortTest, ReadsAndWritesWithoutWaiting) {
  TPty Pty;
  auto Port = CreateSerialPort({Pty.SlavePath()});
  EXPECT_EQ(Port->Handle(), -1);
  Port->Open(Pty.SlavePath(), {});
  EXPECT_GE(Port->Handle(), 0);
  char Buffer[64];
  EXPECT_EQ(Port->ReadSome(Buffer, sizeof Buffer), 0u);
  Pty.WriteMaster("in");
  std::string In;
  for (int Try = 0; Try < 100 && In.size() < 2; ++Try) {
    In.append(Buffer, Port->ReadSome(Buffer, sizeof Buffer));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(In, "in");
  // Nobody reads the master: the line fills up, and then takes nothing.
  const std::string Bytes(1 << 20, 'x');
  size_t Taken = 0, Last = 1;
  while (Last > 0) Taken += Last = Port->WriteSome(Bytes.data(), Bytes.size());
  EXPECT_GT(Taken, 0u);
  EXPECT_LT(Taken, Bytes.size());
  EXPECT_EQ(Pty.ReadMaster(Taken).size(), Taken);
}

TEST(SerialPortTest, NamesPortsAsTheSerialPortListDoes) {
  const std::pair<const char*, const char*> Cases[] = {
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/ttyACM1", "/dev/ttyACM1"},
      {"/dev/pts/3", "/dev/pts/3"},
      {"/tmp/ttyUSB0", ""},
      {"../etc/passwd", ""},
      {"", ""},
      {"..", ""},
      {"/dev/", ""},
  };
  for (const auto& [Port, Path] : Cases) EXPECT_EQ(SerialDevicePath(Port), Path) << Port;
}

}  // namespace
