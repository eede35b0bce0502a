/*
 * Opens a pseudo-terminal pair and moves bytes through its master side, which is non-blocking:
 * ReadMaster waits in poll up to a deadline, and WriteMaster repeats until all bytes are taken.
 */
#include "support/Pty.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zelvio::test {

TPty::TPty() {
  MasterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (MasterFd < 0 || grantpt(MasterFd) != 0 || unlockpt(MasterFd) != 0)
    throw std::runtime_error("no pseudo-terminal");
  Slave = ptsname(MasterFd);
  // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from becoming the
  // test's controlling terminal.
  SlaveHold = open(Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  fcntl(MasterFd, F_SETFL, fcntl(MasterFd, F_GETFL) | O_NONBLOCK);
}

TPty::~TPty() {
  if (SlaveHold >= 0) close(SlaveHold);
  if (MasterFd >= 0) close(MasterFd);
}

std::string TPty::ReadMaster(size_t Count, std::chrono::milliseconds Timeout) {
  std::string Got;
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  char Buffer[65536];
  // Count is a minimum, not a limit: with 10 bytes waiting, a Count of 4 returns all 10. After a
  // timeout the result is shorter.
  while (Got.size() < Count) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) break;
    pollfd In{MasterFd, POLLIN, 0};
    if (poll(&In, 1, static_cast<int>(Left.count())) <= 0) continue;
    const ssize_t N = read(MasterFd, Buffer, sizeof Buffer);
    if (N > 0) Got.append(Buffer, static_cast<size_t>(N));
  }
  return Got;
}

void TPty::WriteMaster(const std::string& Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = write(MasterFd, Bytes.data() + Done, Bytes.size() - Done);
    // A full buffer gives EAGAIN and the write is tried again without a deadline, so something
    // must be reading the slave.
    if (N > 0)
      Done += static_cast<size_t>(N);
    else if (N < 0 && errno != EAGAIN && errno != EINTR)
      throw std::runtime_error("pty write failed");
  }
}

}  // namespace zelvio::test
