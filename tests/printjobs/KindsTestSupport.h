#pragma once
// Helpers of the file kind tests on the private CUPS rig: unique names, a
// job's attributes, and the document the office printer kept for a job.
#include <cups/cups.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/CupsRig.h"

namespace zelvio::test {

inline std::string UniqueName(const std::string& Prefix) {
  static std::atomic<int> Counter{0};
  return Prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++Counter);
}

inline int JobCopies(int Id) {
  ipp_t* Attrs = JobAttributes(Id);
  ipp_attribute_t* A = Attrs ? ippFindAttribute(Attrs, "copies", IPP_TAG_INTEGER) : nullptr;
  const int Copies = A != nullptr ? ippGetInteger(A, 0) : 0;
  ippDelete(Attrs);
  return Copies;
}

// The PDF the office printer kept for the CUPS job Id, once the job has
// ended; empty when there is none. ippeveprinter names its kept documents
// "<its own job id>-<job name>.pdf"; the names are unique per test, so the
// document is found by the CUPS job's name.
inline std::string KeptOfficeDocument(int Id, const std::string& JobName) {
  WaitForJobEnd(Id);
  const TCupsRig& Rig = TCupsRig::Get();
  // ippeveprinter keeps letters (in lower case) and digits of the name and
  // turns the rest into "_"; compare names the same way.
  auto Plain = [](std::string Text) {
    for (char& C : Text)
      C = std::isalnum(static_cast<unsigned char>(C))
              ? static_cast<char>(std::tolower(static_cast<unsigned char>(C)))
              : '_';
    return Text;
  };
  const std::string Wanted = Plain(JobName);
  for (int Try = 0; Try < 100; ++Try) {
    for (const auto& Entry : std::filesystem::directory_iterator(Rig.OfficeSpool())) {
      const std::string Name = Entry.path().filename().string();
      const auto Dash = Name.find('-');
      if (Entry.path().extension() != ".pdf" || Dash == std::string::npos) continue;
      const std::string Stem = Entry.path().stem().string().substr(Dash + 1);
      if (Plain(Stem) == Wanted) return Entry.path().string();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

}  // namespace zelvio::test
