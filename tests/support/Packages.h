#pragma once
// Print job packages as a page builds them, for the tests and benchmarks:
// ZIP archives made with libzip itself (names stored exactly as given),
// package and group payloads and frames, and a sandbox that points the
// service's temporary folder at a test folder.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace zelvio::test {

struct TZipEntry {
  std::string Name;
  std::string Bytes;
  bool Stored = false;  // kept uncompressed, so that tests can find its bytes
};

std::string MakeZip(const std::vector<TZipEntry>& Entries);

// An entry of Prefix followed by Count copies of Byte, made while it is
// compressed: a gigabyte of zeros never sits in the test's memory.
struct TZipRun {
  std::string Name;
  std::string Prefix;
  char Byte = 0;
  uint64_t Count = 0;
};
std::string MakeRunZip(const std::vector<TZipRun>& Entries);

std::string Le32(int32_t Value);
// A package payload: N, the file data section, the printer description.
std::string Package(const std::string& Data, const std::string& Description = R"({"type":0})");
// A group payload: C, J, the jobs area, the metadata text.
std::string Group(int32_t Count, const std::string& JobsArea, const std::string& Metadata);

// The binary frames the dispatcher receives: signature, payload, two skipped
// bytes, an 8-byte request identifier.
std::string JobFrame(const std::string& Payload);
std::string GroupFrame(const std::string& Payload);
// The same with the request identifier Id (padded or cut to 8 bytes).
std::string JobFrame(const std::string& Payload, const std::string& Id);
// A whole group frame of job payloads, placed one after another; Metadata
// (when not empty) replaces the computed placement JSON.
std::string GroupFrame(const std::vector<std::string>& Payloads, const std::string& Id,
                       const std::string& Metadata = {});

// TMPDIR set to a fresh folder for the test's life; Private() is the
// service's private temporary folder inside it (trailing "/").
class TTempSandbox {
 public:
  TTempSandbox();
  std::string Private() const;
  const TTempDir& Dir() const { return Root; }
  // Every file and folder under the sandbox, relative to it, sorted.
  std::vector<std::string> Everything() const;

 private:
  TTempDir Root;
  TScopedEnv Tmp;
};

}  // namespace zelvio::test
