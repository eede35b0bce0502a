/*
 * Gives a test its own folder and environment values, both undone by destructors, and reads and
 * writes whole files as raw bytes.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvio::test {

TTempDir::TTempDir() {
  std::string Pattern = (std::filesystem::temp_directory_path() / "zelvio-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so Pattern is the real path afterwards.
  if (mkdtemp(Pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Dir = Pattern;
}

TTempDir::~TTempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code Ec;
  std::filesystem::remove_all(Dir, Ec);
}

TScopedEnv::TScopedEnv(std::string VarName, const char* Value) : Name(std::move(VarName)) {
  if (const char* Old = std::getenv(Name.c_str())) {
    // Tells a variable set to an empty value from one not set, which must be unset again.
    HadValue = true;
    OldValue = Old;
  }
  if (Value != nullptr)
    setenv(Name.c_str(), Value, 1);
  else
    unsetenv(Name.c_str());
}

TScopedEnv::~TScopedEnv() {
  if (HadValue)
    setenv(Name.c_str(), OldValue.c_str(), 1);
  else
    unsetenv(Name.c_str());
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) throw std::runtime_error("cannot write " + Path);
  Out << Bytes;
}

}  // namespace zelvio::test
