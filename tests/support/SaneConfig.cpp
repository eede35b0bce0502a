/*
 * Keeps one temporary folder per process as SANE's configuration folder, whose files each
 * TSaneConfig rewrites.
 */
#include "support/SaneConfig.h"

#include <cstdlib>

#include "support/TempDir.h"

namespace zelvio::test {

const std::string& TSaneConfig::Folder() {
  static TTempDir Dir;
  // This initializer runs once, so later calls leave the variable alone.
  static const std::string Path = [] {
    setenv("SANE_CONFIG_DIR", Dir.Path().c_str(), 1);
    return Dir.Path();
  }();
  return Path;
}

TSaneConfig::TSaneConfig(const std::string& Backends, const std::string& TestConf) {
  WriteFile(Folder() + "/dll.conf", Backends);
  WriteFile(Folder() + "/test.conf", TestConf);
}

TSaneConfig::~TSaneConfig() { WriteFile(Folder() + "/dll.conf", ""); }

}  // namespace zelvio::test
