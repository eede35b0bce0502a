#include "platform/linux/DeviceIo.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/NoSigPipe.h"

namespace zelvio {

namespace {

// The sysfs entry of a character device ("/sys/dev/char/M:m").
std::string SysfsEntry(unsigned long Dev) {
  char Path[64];
  std::snprintf(Path, sizeof Path, "/sys/dev/char/%u:%u", major(Dev), minor(Dev));
  return Path;
}

// The last part of the link Path points to; empty when it is no link.
std::string LinkName(const std::string& Path) {
  char Target[512];
  const ssize_t N = readlink(Path.c_str(), Target, sizeof Target - 1);
  if (N <= 0) return {};
  Target[N] = '\0';
  const char* Slash = std::strrchr(Target, '/');
  return Slash != nullptr ? Slash + 1 : Target;
}

bool IsPrinterDevice(unsigned long Dev) {
  const std::string Entry = SysfsEntry(Dev);
  const std::string Class = LinkName(Entry + "/subsystem");
  if (Class == "printer") return true;  // the parallel port's lp driver
  if (Class != "usbmisc") return false;
  // usblp shares its class with other USB devices (hiddev): only lpN.
  const std::string Name = LinkName(Entry);
  if (Name.size() < 3 || Name.compare(0, 2, "lp") != 0) return false;
  return Name.find_first_not_of("0123456789", 2) == std::string::npos;
}

bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino && A.st_rdev == B.st_rdev &&
         (A.st_mode & S_IFMT) == (B.st_mode & S_IFMT);
}

// Whether St is the file one of Extra names.
bool IsListed(const struct stat& St, const std::vector<std::string>& Extra) {
  for (const std::string& Path : Extra) {
    struct stat Listed {};
    if (!Path.empty() && stat(Path.c_str(), &Listed) == 0 && SameFile(St, Listed)) return true;
  }
  return false;
}

}  // namespace

bool IsSerialHardware(unsigned long Dev) {
  const std::string Entry = SysfsEntry(Dev);
  if (LinkName(Entry + "/subsystem") != "tty") return false;
  struct stat Device {};
  return stat((Entry + "/device").c_str(), &Device) == 0;
}

bool IsTerminalDevice(unsigned long Dev) {
  // A pseudo-terminal's far end (majors 136 to 143) is not in sysfs.
  if (major(Dev) >= 136 && major(Dev) <= 143) return true;
  return LinkName(SysfsEntry(Dev) + "/subsystem") == "tty";
}

TDeviceOpen OpenAllowedDevice(const std::string& Path, int Flags, TDeviceClass Class,
                              const std::vector<std::string>& Extra) {
  TDeviceOpen Result;
  const int Handle = open(Path.c_str(), O_PATH | O_CLOEXEC);
  if (Handle < 0) {
    Result.Error = errno;
    return Result;
  }
  struct stat St {};
  if (fstat(Handle, &St) != 0) {
    Result.Error = errno;
    close(Handle);
    return Result;
  }
  // Never a file or a folder, listed or not: a page must not overwrite one
  // by naming it as a port.
  if (!S_ISCHR(St.st_mode) && !S_ISFIFO(St.st_mode)) {
    close(Handle);
    Result.Refused = true;
    Result.Reason = "not a device";
    return Result;
  }
  const bool Hardware =
      S_ISCHR(St.st_mode) && (Class == TDeviceClass::dcSerial ? IsSerialHardware(St.st_rdev)
                                                              : IsPrinterDevice(St.st_rdev));
  if (!Hardware && !IsListed(St, Extra)) {
    close(Handle);
    Result.Refused = true;
    Result.Reason = Class == TDeviceClass::dcSerial ? "not a serial device" : "not a printer port";
    return Result;
  }
  // Opened through the checked handle: the same file, whatever the path
  // names by now. Without /proc, by the path, checked below.
  char Self[64];
  std::snprintf(Self, sizeof Self, "/proc/self/fd/%d", Handle);
  int Fd = open(Self, Flags | O_CLOEXEC);
  if (Fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
    Fd = open(Path.c_str(), Flags | O_CLOEXEC);
  const int Code = errno;
  close(Handle);
  if (Fd < 0) {
    Result.Error = Code;
    return Result;
  }
  struct stat Opened {};
  if (fstat(Fd, &Opened) != 0 || !SameFile(Opened, St)) {
    close(Fd);
    Result.Refused = true;
    Result.Reason = "the device changed while it was opened";
    return Result;
  }
  Result.Fd = Fd;
  return Result;
}

const char* ErrorText(int Code) { return strerror(Code); }

int WriteAll(int Fd, const void* Data, size_t Size, const std::atomic<bool>* Cancelled,
             std::optional<std::chrono::milliseconds> StallLimit) {
  using Clock = std::chrono::steady_clock;
  TNoSigPipe Guard;
  const char* P = static_cast<const char*>(Data);
  size_t Left = Size;
  auto LastProgress = Clock::now();
  while (Left > 0) {
    if (Cancelled != nullptr && Cancelled->load()) return ECANCELED;
    const ssize_t N = write(Fd, P, Left);
    if (N > 0) {
      P += N;
      Left -= static_cast<size_t>(N);
      LastProgress = Clock::now();
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // The device takes nothing now: wait for room.
    if (StallLimit && Clock::now() - LastProgress >= *StallLimit) return ETIMEDOUT;
    pollfd Wait{Fd, POLLOUT, 0};
    const int R = poll(&Wait, 1, 100);
    if (R < 0 && errno != EINTR) return errno;
    // Some devices (the lp driver) always poll as ready; do not spin on them.
    if (R > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

}  // namespace zelvio
