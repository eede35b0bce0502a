// libFuzzer entry for the print job package and group parsers. The first
// byte chooses the parser (even: a package, odd: a group); the rest is the
// payload, read from memory. Every listed file is extracted into a private
// temporary folder that is emptied after each input. Refusals are the
// parsers' std::runtime_error; anything else escaping is a finding.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/KorUtils.h"
#include "core/Stream.h"
#include "printjobs/ClientPrintJobGroupParser.h"
#include "printjobs/ClientPrintJobParser.h"

namespace {

// Jobs of a group tried per input: enough to reach every path.
constexpr int32_t MaxJobs = 8;

// This run's temporary folder, removed when the fuzzer exits.
std::string RunFolder;

void ExtractAll(zelvio::TClientPrintJobParser& Parser) {
  for (const auto& File : Parser.Files()) {
    try {
      std::string Path;
      Parser.ExtractJobFile(Path, File.Name);
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Job files and folders go to a folder of this run only.
  char Pattern[] = "/tmp/zelvio-fuzz-XXXXXX";
  if (mkdtemp(Pattern) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  setenv("TMPDIR", Pattern, 1);
  RunFolder = Pattern;
  std::atexit([] {
    std::error_code Ec;
    std::filesystem::remove_all(RunFolder, Ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  zelvio::TMemoryStream Payload(std::string(reinterpret_cast<const char*>(Data) + 1, Size - 1));
  try {
    if ((Data[0] & 1) == 0) {
      zelvio::TClientPrintJobParser Parser(Payload);
      ExtractAll(Parser);
    } else {
      zelvio::TClientPrintJobGroupParser Group(Payload);
      for (int32_t K = 0; K < std::min(Group.Count(), MaxJobs); ++K) {
        try {
          auto Job = Group.GetJob(K);
          ExtractAll(*Job);
        } catch (const std::runtime_error&) {
        }
      }
    }
  } catch (const std::runtime_error&) {
  }
  std::error_code Ec;
  for (const auto& Entry : std::filesystem::directory_iterator(zelvio::TempFolder(), Ec))
    std::filesystem::remove_all(Entry.path(), Ec);
  return 0;
}
