// The service in this process, for scripts/compare-printers.sh: it listens
// on a free port with the tests' certificate, allows the site
// "page.example", prints "port <n>" and serves until its input closes. It
// uses the CUPS server of the environment (CUPS_SERVER).
//
//   printers_service </some/fifo
#include <cstdio>
#include <iostream>
#include <string>

#include "support/ServiceRig.h"

int main() {
  zelvio::test::TServiceRig Service;
  std::printf("port %u\n", static_cast<unsigned>(Service.Port()));
  std::fflush(stdout);
  std::string Line;
  while (std::getline(std::cin, Line)) {
  }
  return 0;
}
