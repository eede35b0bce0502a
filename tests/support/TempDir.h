#pragma once
// A private folder for one test, removed with everything in it afterwards.
#include <string>

namespace zelvio::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  // The folder, without a trailing "/".
  const std::string& Path() const { return Dir; }
  std::string operator/(const std::string& Name) const { return Dir + "/" + Name; }

 private:
  std::string Dir;
};

// Sets an environment variable for the life of the object, then restores it.
class TScopedEnv {
 public:
  TScopedEnv(std::string Name, const char* Value);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string Name;
  bool HadValue = false;
  std::string OldValue;
};

std::string ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const std::string& Bytes);

}  // namespace zelvio::test
