// Scanner names through SANE's test backend with a private configuration.
#include <gtest/gtest.h>

#include "devices/ScannersWatcher.h"
#include "support/SaneConfig.h"

using namespace zelvio;
using namespace zelvio::test;

// Sets up a SANE configuration for each case and compares the names the watcher then reports with
// the expected list; without a backend the list is empty.
TEST(ScannersWatcher, GivesTheDeviceNamesSaneLists) {
  struct TCase {
    const char* Backends;
    const char* TestConf;
    std::vector<std::string> Names;
  };
  const std::vector<TCase> Cases = {
      {"test\n", "number_of_devices 2\n", {"test:0", "test:1"}},
      {"test\n", "number_of_devices 1\n", {"test:0"}},
      {"", "number_of_devices 2\n", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Backends) + Case.TestConf);
    // Built before the watcher and so destroyed after it.
    TSaneConfig Config(Case.Backends, Case.TestConf);
    TScannersWatcher Scanners;
    EXPECT_EQ(Scanners.GetScannerNames(), Case.Names);
  }
}
