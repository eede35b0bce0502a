// Office documents through LibreOffice on a private CUPS server.
//
//   office_bench
//
// Figures, in this process (the print kind as the print thread runs it):
//   - a 10-page .docx from the job file to its CUPS job (the PDF handed to
//     CUPS): the first job, on a LibreOffice profile not made yet, and
//     repeated jobs on the kept profile (target: under 1.5 s), each split
//     into the conversion and the printing of the converted PDF
//   - the same for a 10-page ".wdoc" with "range" 3-7 and 2 copies
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CupsBenchRig.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileBase.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/OfficeTestSupport.h"
#include "printjobs/WPDFTestSupport.h"

using Clock = std::chrono::steady_clock;
using namespace zelvio;
using namespace zelvio::test;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// The LibreOffice kept between jobs, as the service provides it.
TOfficeConverter& Office() {
  static TOfficeConverter Kept;
  return Kept;
}

// The conversion alone, for the split.
double ConversionMs(const std::string& Document) {
  const auto T0 = Clock::now();
  Office().Convert(Document, "");
  return Ms(Clock::now() - T0);
}

void Run(const char* What, const std::string& Dir, const std::string& Source,
         const std::string& Extension, const std::string& Trailer, int Copies, bool Cold) {
  TCupsPrinter P;
  P.SetPrinter("Zelvio_Office");
  P.PaperSize().SetPaperName("A4");
  std::vector<double> Repeated;
  for (int Run = 0; Run < 6; ++Run) {
    P.SetCopies(Copies);
    const std::string Job = Dir + "/" + What + std::to_string(Run) + Extension;
    std::ofstream(Job, std::ios::binary)
        << (Trailer.empty() ? FileBytes(Source) : WithTrailer(FileBytes(Source), Trailer));
    const auto T0 = Clock::now();
    uint32_t Id = 0;
    try {
      const TJobServices Services{nullptr, nullptr, &Office(), nullptr};
      TFileKindHooks Hooks;
      Hooks.Services = &Services;
      Id = PrintFileByKind(Job, P, Hooks, nullptr);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "%s: %s\n", What, E.what());
      return;
    }
    const double Total = Ms(Clock::now() - T0);
    if (Id == 0) std::fprintf(stderr, "%s: no CUPS job\n", What);
    const double Convert = ConversionMs(Source);
    std::printf("%-34s %s job %d: %6.0f ms to the CUPS job (conversion alone %6.0f ms)\n", What,
                Run == 0 && Cold ? "first   " : "repeated", Run, Total, Convert);
    if (Run > 0 || !Cold) Repeated.push_back(Total);
  }
  std::sort(Repeated.begin(), Repeated.end());
  const double Median = Repeated[Repeated.size() / 2];
  std::printf("%-34s repeated jobs: best %.0f ms, median %.0f ms (target under 1500 ms: %s)\n",
              What, Repeated.front(), Median, Median < 1500 ? "met" : "NOT met");
}

}  // namespace

int main() {
  bench::TCupsBenchRig Cups;  // before any thread starts
  if (!Cups.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  const std::string Dir = "/tmp/zb-office-" + std::to_string(getpid());
  std::filesystem::create_directories(Dir + "/tmp");
  // A temporary folder of its own: the first job finds no LibreOffice profile.
  setenv("TMPDIR", (Dir + "/tmp").c_str(), 1);
  const std::string Docx = Dir + "/ten.docx";
  if (!MakeOfficeSamples(Dir, {{Docx, "MS Word 2007 XML", false, 10, 30}})) {
    std::fprintf(stderr, "LibreOffice (soffice) is missing or did not write the sample\n");
    return 1;
  }
  std::printf("10-page .docx: %.0f KiB\n", std::filesystem::file_size(Docx) / 1024.0);
  Run("10-page .docx", Dir, Docx, ".docx", "", 1, true);
  Run("10-page .wdoc, range 3-7, 2 copies", Dir, Docx, ".wdoc", R"({"range":"3-7"})", 2, false);
  std::filesystem::remove_all(Dir);
  return 0;
}
