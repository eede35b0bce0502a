/*
 * Lists serial ports as /dev paths: first those sysfs shows with a device behind them, in natural
 * order, then the extra paths that name further terminal devices. The second overload builds on
 * the first and compares device numbers, so that one device is not listed under two names.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "core/KorUtils.h"
#include "core/SerialPortList.h"
#include "platform/linux/DeviceIo.h"

namespace zelvio {

namespace {

// Names compared with their digit runs as numbers: ttyS2 < ttyS10.
bool NaturalLess(const std::string& A, const std::string& B) {
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    if (std::isdigit(static_cast<unsigned char>(A[I])) &&
        std::isdigit(static_cast<unsigned char>(B[J]))) {
      size_t EI = I, EJ = J;
      while (EI < A.size() && std::isdigit(static_cast<unsigned char>(A[EI]))) ++EI;
      while (EJ < B.size() && std::isdigit(static_cast<unsigned char>(B[EJ]))) ++EJ;
      const std::string NA = A.substr(I, EI - I), NB = B.substr(J, EJ - J);
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted, so no run can overflow: "007" against "10" becomes
      // "7" against "10", and 1 digit sorts before 2.
      const auto TrimZeros = [](const std::string& S) {
        const auto P = S.find_first_not_of('0');
        return P == std::string::npos ? std::string() : S.substr(P);
      };
      const std::string TA = TrimZeros(NA), TB = TrimZeros(NB);
      if (TA.size() != TB.size()) return TA.size() < TB.size();
      if (TA != TB) return TA < TB;
      I = EI;
      J = EJ;
    } else {
      if (A[I] != B[J]) return A[I] < B[J];
      ++I;
      ++J;
    }
  }
  // What is left is compared, not the whole sizes, because equal numbers may differ in zeros. A
  // name that is a prefix of the other sorts first.
  return A.size() - I < B.size() - J;
}

// An 8250-style slot without a UART reports the port type 0 (unknown).
bool IsEmptyUartSlot(const std::filesystem::path& Entry) {
  std::ifstream In(Entry / "type");
  std::string Type;
  // An entry with no readable type file counts as a real port.
  return In && std::getline(In, Type) && Trim(Type) == "0";
}

}  // namespace

std::vector<std::string> ListSerialPorts(const std::string& SysClassTty) {
  namespace fs = std::filesystem;
  std::vector<std::string> Names;
  std::error_code Ec;
  // A folder that cannot be read gives an empty list, not an exception.
  for (fs::directory_iterator It(SysClassTty, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const fs::path Entry = It->path();
    // Kept apart from Ec, so that a failed check skips one entry without ending the loop.
    std::error_code StatEc;
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (!fs::exists(fs::symlink_status(Entry / "device", StatEc))) continue;
    if (IsEmptyUartSlot(Entry)) continue;
    Names.push_back(Entry.filename().string());
  }
  std::sort(Names.begin(), Names.end(), NaturalLess);
  for (auto& Name : Names) Name = "/dev/" + Name;
  return Names;
}

std::vector<std::string> ListSerialPorts(const std::vector<std::string>& ExtraDevicePaths,
                                         const std::string& SysClassTty) {
  std::vector<std::string> Names = ListSerialPorts(SysClassTty);
  std::vector<dev_t> Listed;
  for (const auto& Name : Names) {
    struct stat St {};
    if (stat(Name.c_str(), &St) == 0) Listed.push_back(St.st_rdev);
  }
  for (const auto& Path : ExtraDevicePaths) {
    struct stat St {};
    if (stat(Path.c_str(), &St) != 0 || !S_ISCHR(St.st_mode) || !IsTerminalDevice(St.st_rdev))
      continue;
    // A symlink to a port already listed has the same device number and is left out; so is a
    // second extra path to one device.
    if (std::find(Listed.begin(), Listed.end(), St.st_rdev) != Listed.end()) continue;
    Listed.push_back(St.st_rdev);
    Names.push_back(Path);
  }
  return Names;
}

}  // namespace zelvio
