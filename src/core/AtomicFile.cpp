#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvio {

namespace {

std::runtime_error FileError(const std::string& What, const std::string& Path, int Err) {
  return std::runtime_error(What + " \"" + Path + "\": " + std::strerror(Err));
}

}  // namespace

void WriteFileAtomically(const std::string& Path, const std::string& Bytes, mode_t Mode) {
  std::string Temp = Path + ".XXXXXX";
  const int Fd = mkostemp(Temp.data(), O_CLOEXEC);
  if (Fd < 0) throw FileError("Unable to create file", Path, errno);
  int Err = 0;
  if (fchmod(Fd, Mode) != 0) Err = errno;
  for (size_t Done = 0; Err == 0 && Done < Bytes.size();) {
    const ssize_t N = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0)
      Err = errno;
    else
      Done += static_cast<size_t>(N);
  }
  if (Err == 0 && fsync(Fd) != 0) Err = errno;
  if (close(Fd) != 0 && Err == 0) Err = errno;
  if (Err == 0 && rename(Temp.c_str(), Path.c_str()) != 0) Err = errno;
  if (Err != 0) {
    unlink(Temp.c_str());
    throw FileError("Unable to write file", Path, Err);
  }
}

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw FileError("Unable to open file", Path, errno != 0 ? errno : ENOENT);
  std::ostringstream S;
  S << In.rdbuf();
  if (In.bad()) throw FileError("Unable to read file", Path, EIO);
  return S.str();
}

}  // namespace zelvio
