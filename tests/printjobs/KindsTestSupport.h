#pragma once
// Helpers of the file kind tests on the private CUPS rig: unique names, a
// job's attributes, and the document the office printer kept for a job.
#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

inline std::string Shell(const std::string& Command) {
  std::string Out;
  FILE* P = popen(Command.c_str(), "r");
  if (P == nullptr) return Out;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof(Buf), P)) > 0) Out.append(Buf, N);
  pclose(P);
  return Out;
}

inline std::string Quoted(const std::string& Path) { return "'" + Path + "'"; }

// The page numbers ("Page <n>") that pdftotext finds on each page, in order.
inline std::vector<int> PageTexts(const std::string& Pdf) {
  std::vector<int> Pages;
  std::stringstream Text(Shell("pdftotext " + Quoted(Pdf) + " -"));
  std::string Page;
  while (std::getline(Text, Page, '\f')) {
    const auto At = Page.find("Page ");
    if (At != std::string::npos) Pages.push_back(std::atoi(Page.c_str() + At + 5));
  }
  return Pages;
}

// Every document the office printer kept for jobs named JobName, in the
// order they were printed.
inline std::vector<std::string> KeptDocuments(const std::vector<uint32_t>& Ids,
                                              const std::string& JobName) {
  for (const uint32_t Id : Ids) WaitForJobEnd(static_cast<int>(Id));
  std::vector<std::pair<int, std::string>> Found;
  std::string Wanted = JobName;
  for (char& C : Wanted)
    C = std::isalnum(static_cast<unsigned char>(C))
            ? static_cast<char>(std::tolower(static_cast<unsigned char>(C)))
            : '_';
  for (int Try = 0; Try < 100 && Found.size() < Ids.size(); ++Try) {
    Found.clear();
    for (const auto& Entry : std::filesystem::directory_iterator(TCupsRig::Get().OfficeSpool())) {
      const std::string Name = Entry.path().filename().string();
      const auto Dash = Name.find('-');
      if (Entry.path().extension() != ".pdf" || Dash == std::string::npos) continue;
      std::string Stem = Entry.path().stem().string().substr(Dash + 1);
      for (char& C : Stem)
        C = std::isalnum(static_cast<unsigned char>(C))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(C)))
                : '_';
      if (Stem == Wanted) Found.emplace_back(std::atoi(Name.c_str()), Entry.path().string());
    }
    if (Found.size() < Ids.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(Found.begin(), Found.end());
  std::vector<std::string> Paths;
  for (auto& [Id, Path] : Found) Paths.push_back(Path);
  return Paths;
}

}  // namespace zelvio::test
