// The serial port on Linux: POSIX termios, the TIOCM ioctls for the modem
// lines, poll(2) for bounded reads and writes.
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "devices/SerialPort.h"
#include "platform/linux/DeviceIo.h"
#include "platform/linux/serial/SerialSpeed.h"

namespace zelvio {

namespace {

constexpr const char* NotASerialDevice = "not a serial device";

tcflag_t CharacterSize(TDataBits Bits) {
  switch (Bits) {
    case db7bits:
      return CS7;
    case db6bits:
      return CS6;
    case db5bits:
      return CS5;
    case db8bits:
      break;
  }
  return CS8;
}

class TTermiosSerialPort : public TSerialPort {
 public:
  explicit TTermiosSerialPort(std::vector<std::string> Extra) : Extra(std::move(Extra)) {}
  ~TTermiosSerialPort() override { Close(); }

  void Open(const std::string& Device, const TSerialSettings& Settings) override {
    Close();
    // Only serial hardware, or what the settings list: never the person's
    // own terminals (a pseudo-terminal, a console, /dev/tty). Nothing else
    // is even opened: opening some devices acts (a watchdog starts).
    // O_NONBLOCK: opening does not wait for the carrier. It stays on, so
    // that reads and writes wait through poll, bounded and cancellable.
    const TDeviceOpen Opened =
        OpenAllowedDevice(Device, O_RDWR | O_NOCTTY | O_NONBLOCK, TDeviceClass::dcSerial, Extra);
    if (Opened.Refused) throw ESerialPort(NotASerialDevice, ENOTTY);
    if (Opened.Fd < 0) throw ESerialPort(ErrorText(Opened.Error), Opened.Error, true);
    const int NewFd = Opened.Fd;
    if (!isatty(NewFd)) {
      close(NewFd);
      throw ESerialPort(NotASerialDevice, ENOTTY);
    }
    try {
      Configure(NewFd, Settings);
    } catch (const ESerialPort& E) {
      close(NewFd);
      // A device that refuses its settings (an adapter being unplugged)
      // may take them a moment later.
      throw ESerialPort(E.what(), E.Code, true);
    }
    Fd = NewFd;
  }

  int Handle() const override { return Fd; }

  size_t ReadSome(void* Buffer, size_t Size) override {
    CheckOpen();
    const ssize_t N = read(Fd, Buffer, Size);
    if (N >= 0) return static_cast<size_t>(N);
    if (errno == EAGAIN || errno == EINTR) return 0;
    throw ESerialPort(ErrorText(errno), errno);
  }

  size_t WriteSome(const void* Data, size_t Size) override {
    CheckOpen();
    const ssize_t N = write(Fd, Data, Size);
    if (N >= 0) return static_cast<size_t>(N);
    if (errno == EAGAIN || errno == EINTR) return 0;
    throw ESerialPort(ErrorText(errno), errno);
  }

  bool IsOpen() const override { return Fd >= 0; }

  void Close(bool DiscardPending = true) override {
    if (Fd < 0) return;
    if (DiscardPending) tcflush(Fd, TCIOFLUSH);
    close(Fd);
    Fd = -1;
  }

  void Write(const void* Data, size_t Size, const std::atomic<bool>* Cancelled,
             std::optional<std::chrono::milliseconds> StallLimit) override {
    CheckOpen();
    if (const int Code = WriteAll(Fd, Data, Size, Cancelled, StallLimit); Code != 0)
      throw ESerialPort(ErrorText(Code), Code);
  }

  void Drain(const std::atomic<bool>* Cancelled) override {
    CheckOpen();
    // TIOCOUTQ: bytes still waiting in the driver; polled so that a line
    // held by flow control cannot keep the caller for ever.
    for (;;) {
      int Queued = 0;
      if (ioctl(Fd, TIOCOUTQ, &Queued) != 0 || Queued <= 0) return;
      if (Cancelled != nullptr && Cancelled->load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  size_t Read(void* Buffer, size_t Size, std::chrono::milliseconds Wait) override {
    CheckOpen();
    pollfd In{Fd, POLLIN, 0};
    const int R = poll(&In, 1, static_cast<int>(Wait.count()));
    if (R < 0) {
      if (errno == EINTR) return 0;
      throw ESerialPort(ErrorText(errno), errno);
    }
    if (R == 0) return 0;
    const ssize_t N = read(Fd, Buffer, Size);
    if (N >= 0) return static_cast<size_t>(N);
    if (errno == EAGAIN || errno == EINTR) return 0;
    throw ESerialPort(ErrorText(errno), errno);
  }

  bool SetRTS(bool On) override { return SetLine(TIOCM_RTS, On); }
  bool SetDTR(bool On) override { return SetLine(TIOCM_DTR, On); }
  bool CTS() override { return GetLine(TIOCM_CTS); }
  bool DSR() override { return GetLine(TIOCM_DSR); }

 private:
  static void Configure(int Fd, const TSerialSettings& S) {
    termios T{};
    if (tcgetattr(Fd, &T) != 0) throw ESerialPort(ErrorText(errno), errno);
    cfmakeraw(&T);
    T.c_cflag |= CLOCAL | CREAD;
    T.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    T.c_cflag |= CharacterSize(S.DataBits);
    switch (S.Parity) {
      case pOdd:
        T.c_cflag |= PARENB | PARODD;
        break;
      case pEven:
        T.c_cflag |= PARENB;
        break;
      case pMark:
        T.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
      case pSpace:
        T.c_cflag |= PARENB | CMSPAR;
        break;
      case pNone:
        break;
    }
    // termios has no 1.5 stop bits: UARTs send 1.5 for CSTOPB with 5 data
    // bits, and 2 otherwise.
    if (S.StopBits != sbOne) T.c_cflag |= CSTOPB;
    T.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (S.FlowControl == fcXonXoff) T.c_iflag |= IXON | IXOFF;
    if (S.FlowControl == fcHardware) T.c_cflag |= CRTSCTS;
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    if (tcsetattr(Fd, TCSANOW, &T) != 0) throw ESerialPort(ErrorText(errno), errno);
    // Every speed, with or without a B constant, through termios2.
    if (const int Code = SetLineSpeed(Fd, S.BaudRate); Code != 0)
      throw ESerialPort(ErrorText(Code), Code);
    tcflush(Fd, TCIOFLUSH);
  }

  void CheckOpen() const {
    if (Fd < 0) throw ESerialPort("the port is not open", EBADF);
  }
  bool SetLine(int Line, bool On) {
    if (Fd < 0) return false;
    return ioctl(Fd, On ? TIOCMBIS : TIOCMBIC, &Line) == 0;
  }
  bool GetLine(int Line) {
    int Lines = 0;
    return Fd >= 0 && ioctl(Fd, TIOCMGET, &Lines) == 0 && (Lines & Line) != 0;
  }

  const std::vector<std::string> Extra;
  int Fd = -1;
};

}  // namespace

std::unique_ptr<TSerialPort> CreateSerialPort(std::vector<std::string> ExtraDevicePaths) {
  return std::make_unique<TTermiosSerialPort>(std::move(ExtraDevicePaths));
}

}  // namespace zelvio
