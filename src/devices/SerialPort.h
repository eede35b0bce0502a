#pragma once
// A serial port: opened with its line settings, written to, read from, its
// modem lines driven and read, closed. Shared by the serial printer target
// and serial sessions. The platform layer implements it (termios on Linux);
// CreateSerialPort makes the platform's port object.
//
// Only serial hardware is opened (a tty with a device behind it: USB serial
// adapters, CDC ACM, UARTs, Bluetooth RFCOMM), never pseudo-terminals,
// consoles or /dev/tty, unless the settings list the path.
//
// Threads: one owner drives a port. Reads and writes may run on another
// thread than the line operations; Close must not race with any of them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvio {

// Line settings, coded as pages send them ("data_bits", "parity", ...).
enum TDataBits { db8bits = 0, db7bits = 1, db6bits = 2, db5bits = 3 };
// fcNoneAlso is accepted and configures neither kind of flow control.
enum TFlowControl { fcNone = 0, fcXonXoff = 1, fcHardware = 2, fcNoneAlso = 3 };
enum TParity { pNone = 0, pOdd = 1, pEven = 2, pMark = 3, pSpace = 4 };
enum TStopBits { sbOne = 0, sbOneAndHalf = 1, sbTwo = 2 };

struct TSerialSettings {
  uint32_t BaudRate = 9600;
  TDataBits DataBits = db8bits;
  TParity Parity = pNone;
  TStopBits StopBits = sbOne;
  TFlowControl FlowControl = fcNone;
};

// A failure of a port. Code: the system's error number. OpenFailed: opening
// failed in a way that may pass (the device is missing, busy, or refused its
// settings while an adapter is being plugged in or out), so trying again
// can help; false when the path names no serial device that may be opened.
class ESerialPort : public std::runtime_error {
 public:
  ESerialPort(const std::string& Reason, int Code, bool OpenFailed = false)
      : std::runtime_error(Reason), Code(Code), OpenFailed(OpenFailed) {}
  const int Code;
  const bool OpenFailed;
};

class TSerialPort {
 public:
  virtual ~TSerialPort() = default;

  // Opens Device (a path) and applies Settings. Only serial hardware and
  // listed paths are opened: anything else is refused ("not a serial
  // device"). Throws ESerialPort with the system's reason.
  virtual void Open(const std::string& Device, const TSerialSettings& Settings) = 0;
  virtual bool IsOpen() const = 0;
  // Closes the device; with DiscardPending, first throws away input not yet
  // read and output not yet sent (a session ending), else output already
  // written still goes out (a printer's job). Idempotent.
  virtual void Close(bool DiscardPending = true) = 0;

  // Writes every byte. Waits while the line cannot take more (flow
  // control), checking Cancelled (may be null) every 100 ms; gives up when
  // Cancelled becomes true or, if StallLimit is set, when no byte was taken
  // for that long. Throws ESerialPort.
  virtual void Write(const void* Data, size_t Size, const std::atomic<bool>* Cancelled = nullptr,
                     std::optional<std::chrono::milliseconds> StallLimit = std::nullopt) = 0;
  // Waits until everything written has left the port, or Cancelled.
  virtual void Drain(const std::atomic<bool>* Cancelled = nullptr) = 0;
  // Reads what is waiting, up to Size bytes, waiting at most Wait for the
  // first byte; 0 when nothing came. Throws ESerialPort.
  virtual size_t Read(void* Buffer, size_t Size, std::chrono::milliseconds Wait) = 0;

  // For a loop that waits on many ports at once: the handle the platform's
  // poller waits on (-1 when there is none: such a port never has input and
  // always takes output), and reads and writes that never wait. ReadSome
  // answers 0 when nothing is waiting, WriteSome the bytes taken (0 when the
  // line takes nothing now). Throw ESerialPort.
  virtual int Handle() const = 0;
  virtual size_t ReadSome(void* Buffer, size_t Size) = 0;
  virtual size_t WriteSome(const void* Data, size_t Size) = 0;

  // The modem lines. The setters answer false when the device refused;
  // the getters answer false when the line is off or cannot be read.
  virtual bool SetRTS(bool On) = 0;
  virtual bool SetDTR(bool On) = 0;
  virtual bool CTS() = 0;
  virtual bool DSR() = 0;
};

// The platform's serial port, not open. It opens serial hardware and the
// paths of ExtraDevicePaths (the setting; symlinks resolved). Any thread.
std::unique_ptr<TSerialPort> CreateSerialPort(std::vector<std::string> ExtraDevicePaths = {});

// The device path of a port as pages name it: a bare name from the serial
// port list ("ttyUSB0") is "/dev/ttyUSB0"; a path under "/dev/" stays as it
// is. Anything else gives an empty text.
std::string SerialDevicePath(const std::string& Port);

}  // namespace zelvio
