#pragma once
// A private SANE configuration for tests (SANE's "test" backend).
//
// SANE reads SANE_CONFIG_DIR only once per process (at the first sane_init)
// and ignores later changes of the variable, while it reads the files in the
// folder again at every sane_init. So a test process keeps one private
// folder for its whole life, and each test rewrites the files in it.
#include <string>

namespace zelvio::test {

class TSaneConfig {
 public:
  // Points SANE_CONFIG_DIR at the process's folder (made at first use, before
  // any SANE call of the process) and writes dll.conf and test.conf.
  explicit TSaneConfig(const std::string& Backends = "test\n",
                       const std::string& TestConf = "number_of_devices 2\n");
  // Leaves an empty dll.conf: no backend for later tests.
  ~TSaneConfig();
  TSaneConfig(const TSaneConfig&) = delete;
  TSaneConfig& operator=(const TSaneConfig&) = delete;

  static const std::string& Folder();
};

}  // namespace zelvio::test
