// The devices tests' own main: SANE's test backend rarely hangs in
// sane_cancel after a read error; the service then leaves that scan thread to
// the driver, and the process must end without the driver's clean-up at
// exit, as the program does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "devices/ScanJobHandler.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int Result = RUN_ALL_TESTS();
  if (zelvio::AbandonedScanThreads() > 0) {
    std::fflush(nullptr);
    _exit(Result);
  }
  return Result;
}
