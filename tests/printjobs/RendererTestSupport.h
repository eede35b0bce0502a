#pragma once
// PDFs written by hand for the renderer's tests: many pages sharing one
// content stream (slow to draw), and one page whose content is a run of
// operators (four million graphics-state saves take gigabytes to draw).
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zelvio::test {

// A PDF of the given objects (object 1 the catalog) with its cross-reference
// table, under the header of Version.
inline std::string PdfOfObjects(const std::vector<std::string>& Objects,
                                const std::string& Version = "1.4") {
  std::string Pdf = "%PDF-" + Version + "\n";
  std::vector<size_t> Offsets;
  for (size_t I = 0; I < Objects.size(); ++I) {
    Offsets.push_back(Pdf.size());
    Pdf += std::to_string(I + 1) + " 0 obj\n" + Objects[I] + "\nendobj\n";
  }
  const size_t Xref = Pdf.size();
  Pdf += "xref\n0 " + std::to_string(Objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t O : Offsets) {
    char Line[32];
    std::snprintf(Line, sizeof(Line), "%010zu 00000 n \n", O);
    Pdf += Line;
  }
  Pdf += "trailer\n<< /Size " + std::to_string(Objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(Xref) + "\n%%EOF\n";
  return Pdf;
}

// Pages pages of 612 x 792 points, each drawing Content.
inline std::string RawPdf(int Pages, const std::string& Content) {
  std::vector<std::string> Objects{"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string Kids;
  for (int P = 0; P < Pages; ++P) Kids += std::to_string(4 + P) + " 0 R ";
  Objects.push_back("<< /Type /Pages /Kids [" + Kids + "] /Count " + std::to_string(Pages) + " >>");
  Objects.push_back("<< /Length " + std::to_string(Content.size()) + " >>\nstream\n" + Content +
                    "\nendstream");
  for (int P = 0; P < Pages; ++P)
    Objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>");
  return PdfOfObjects(Objects);
}

// Strokes enough to keep a renderer busy for a while on every page.
inline std::string BusyContent(int Strokes) {
  std::string C = "0.2 w\n";
  for (int I = 0; I < Strokes; ++I) {
    const int X = (I * 37) % 600, Y = (I * 91) % 780;
    C += std::to_string(X) + " " + std::to_string(Y) + " m " + std::to_string(600 - X) + " " +
         std::to_string(780 - Y) + " l S\n";
  }
  return C;
}

// The process ids of this process's children running zelvio-renderer that
// hold a file whose name ends in Suffix open.
inline std::vector<int> RenderersHolding(const std::string& Suffix) {
  std::vector<int> Found;
  DIR* Proc = ::opendir("/proc");
  if (Proc == nullptr) return Found;
  while (dirent* E = ::readdir(Proc)) {
    const int Pid = std::atoi(E->d_name);
    if (Pid <= 0) continue;
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    std::getline(Stat, Line);
    const auto Close = Line.rfind(')');
    if (Line.find("(zelvio-rendere") == std::string::npos || Close == std::string::npos) continue;
    int Parent = 0;
    char State = 0;
    std::sscanf(Line.c_str() + Close + 2, "%c %d", &State, &Parent);
    if (Parent != ::getpid()) continue;
    const std::string Fds = "/proc/" + std::to_string(Pid) + "/fd";
    if (DIR* D = ::opendir(Fds.c_str())) {
      while (dirent* F = ::readdir(D)) {
        char Target[4096];
        const ssize_t N = ::readlink((Fds + "/" + F->d_name).c_str(), Target, sizeof(Target) - 1);
        if (N <= 0) continue;
        const std::string T(Target, static_cast<size_t>(N));
        if (T.size() >= Suffix.size() &&
            T.compare(T.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
          Found.push_back(Pid);
          break;
        }
      }
      ::closedir(D);
    }
  }
  ::closedir(Proc);
  return Found;
}

// This process's resident memory in KiB.
inline long ResidentKiB() {
  std::ifstream Status("/proc/self/status");
  std::string Key;
  long Value = 0;
  while (Status >> Key) {
    if (Key == "VmRSS:") {
      Status >> Value;
      return Value;
    }
    Status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace zelvio::test
