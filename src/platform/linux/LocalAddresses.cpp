/*
 * Finds the machine's IPv4 addresses by resolving its own host name, and checks whether a text is
 * a dotted IPv4 address.
 */
#include "certs/LocalAddresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/KorUtils.h"

namespace zelvio {

std::vector<std::string> GetLocalIPAddresses() {
  std::vector<std::string> Result;
  char Host[65] = {};
  // The last byte is held back so that a cut-off name still ends in zero.
  if (gethostname(Host, sizeof(Host) - 1) != 0) return Result;
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* List = nullptr;
  if (getaddrinfo(Host, nullptr, &Hints, &List) != 0) return Result;
  for (addrinfo* A = List; A != nullptr; A = A->ai_next) {
    if (A->ai_family != AF_INET) continue;
    char Text[INET_ADDRSTRLEN] = {};
    const auto* In = reinterpret_cast<const sockaddr_in*>(A->ai_addr);
    if (inet_ntop(AF_INET, &In->sin_addr, Text, sizeof(Text)) == nullptr) continue;
    const std::string Address = Trim(Text);
    // Duplicates are dropped while the resolver's order is kept.
    if (std::find(Result.begin(), Result.end(), Address) == Result.end()) Result.push_back(Address);
  }
  freeaddrinfo(List);
  return Result;
}

bool IsIPv4Address(const std::string& Text) {
  int Parts = 0;
  size_t I = 0;
  for (;;) {
    size_t Digits = 0;
    unsigned Value = 0;
    while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') {
      Value = Value * 10 + static_cast<unsigned>(Text[I] - '0');
      // Checked after each digit, so Value never goes beyond 2559 and cannot overflow.
      if (Value > 255) return false;
      ++I;
      ++Digits;
    }
    if (Digits == 0) return false;
    ++Parts;
    if (I == Text.size()) return Parts == 4;
    if (Text[I] != '.' || Parts == 4) return false;
    ++I;
  }
}

}  // namespace zelvio
