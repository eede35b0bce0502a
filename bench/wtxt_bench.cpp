// Laid-out text (".wtxt") on a private CUPS server.
//
//   wtxt_bench
//
// Figures, for a 500-page A4 text file (10-point serif, half-inch margins)
// typeset by the print kind in this process on the office printer:
//   - pages per second from the job file to the whole document handed to
//     CUPS, justified (mode 3) and left-aligned (mode 0), best of three
//   - the size of the PDF handed to CUPS, per page (the printer is stopped
//     while the benchmark runs, so that CUPS keeps each document in its
//     spool folder)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CupsBenchRig.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileBase.h"

using Clock = std::chrono::steady_clock;
using namespace zelvio;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// Paragraphs of ordinary words of 2 to 11 letters, 40 to 160 words each,
// the same in every run.
std::string Paragraphs(int Count) {
  static const char* const Words[] = {
      "printer",   "zelvio",    "paragraph", "text",       "the",   "of",    "layout",
      "justified", "margin",    "a",         "line",       "width", "fonts", "page",
      "service",   "document",  "and",       "quickly",    "spool", "on",    "with",
      "every",     "character", "measured",  "through",    "pango", "is",    "drawn",
      "cairo",     "vector",    "glyphs",    "searchable", "small", "word",  "space"};
  std::mt19937 Random(7);
  std::string Out;
  for (int P = 0; P < Count; ++P) {
    const int N = 40 + static_cast<int>(Random() % 121);
    for (int W = 0; W < N; ++W) {
      if (W > 0) Out += ' ';
      Out += Words[Random() % std::size(Words)];
    }
    Out += '.';
    Out += '\n';
  }
  return Out;
}

std::string Header(int Mode) {
  return "0|" + std::to_string(Mode) + "|DejaVu Serif|10|0|0|0|0|000|0.5|0.5|0.5|0.5\n";
}

struct TRun {
  double Milliseconds = 0;
  uintmax_t PdfBytes = 0;
  int Pages = 0;
};

int PdfPages(const std::string& Path) {
  FILE* P = popen(("pdfinfo '" + Path + "' 2>/dev/null").c_str(), "r");
  if (P == nullptr) return 0;
  char Line[512];
  int Pages = 0;
  while (fgets(Line, sizeof(Line), P) != nullptr) std::sscanf(Line, "Pages: %d", &Pages);
  pclose(P);
  return Pages;
}

TRun PrintOnce(TCupsPrinter& P, const std::string& Dir, const std::string& Spool,
               const std::string& Name, const std::string& Bytes) {
  const std::string Job = Dir + "/" + Name + ".wtxt";
  std::ofstream(Job, std::ios::binary) << Bytes;
  TRun Run;
  const auto T0 = Clock::now();
  const uint32_t Id = PrintFileByKind(Job, P, nullptr, nullptr);
  Run.Milliseconds = Ms(Clock::now() - T0);
  char Doc[64];
  std::snprintf(Doc, sizeof(Doc), "/d%05u-001", Id);
  std::error_code Ec;
  Run.PdfBytes = std::filesystem::file_size(Spool + Doc, Ec);
  if (Ec) std::fprintf(stderr, "%s: no spooled document %s\n", Name.c_str(), Doc);
  Run.Pages = PdfPages(Spool + Doc);
  return Run;
}

}  // namespace

int main() {
  bench::TCupsBenchRig Cups;  // before any thread starts
  if (!Cups.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  const std::string Spool = "/tmp/zb-" + std::to_string(getpid()) + "/spool";
  const std::string Dir = "/tmp/zb-wtxt-" + std::to_string(getpid());
  std::filesystem::create_directories(Dir);
  // The stopped printer keeps every document in CUPS's spool folder.
  if (Cups.Shell("cupsdisable Zelvio_Office") != 0) std::fprintf(stderr, "cupsdisable failed\n");

  TCupsPrinter P;
  P.SetPrinter("Zelvio_Office");
  P.PaperSize().SetPaperName("A4");

  // How many paragraphs fill 500 pages: measured on a short file first.
  const TRun Sample = PrintOnce(P, Dir, Spool, "sample", Header(3) + Paragraphs(1000));
  if (Sample.Pages <= 0) {
    std::fprintf(stderr, "the sample was not spooled\n");
    return 1;
  }
  const int Count = static_cast<int>(std::lround(1000 * 500.0 / Sample.Pages));
  std::printf("%d paragraphs of 40 to 160 words (%d pages A4 from 1000 of them)\n", Count,
              Sample.Pages);

  for (const int Mode : {3, 0}) {
    const std::string Bytes = Header(Mode) + Paragraphs(Count);
    TRun Best;
    Best.Milliseconds = 1e12;
    for (int Try = 0; Try < 3; ++Try) {
      const TRun Run = PrintOnce(
          P, Dir, Spool, "mode" + std::to_string(Mode) + "run" + std::to_string(Try), Bytes);
      if (Run.Milliseconds < Best.Milliseconds) Best = Run;
    }
    std::printf(
        "%-13s %4d pages (text %5.0f KiB): %6.1f pages/s (%6.0f ms); PDF to CUPS %6.0f KiB, "
        "%5.1f KiB per page\n",
        Mode == 3 ? "justified" : "left-aligned", Best.Pages, Bytes.size() / 1024.0,
        Best.Pages * 1000 / Best.Milliseconds, Best.Milliseconds, Best.PdfBytes / 1024.0,
        Best.Pages > 0 ? Best.PdfBytes / 1024.0 / Best.Pages : 0.0);
  }
  Cups.Shell("cancel -a Zelvio_Office");
  std::filesystem::remove_all(Dir);
  return 0;
}
