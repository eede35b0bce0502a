// PDF files with print options (".wpdf") on a private CUPS server.
//
//   pdf_bench [pictures]    (pictures: only the 20-page PDF with pictures)
//
// Figures:
//   - through the whole service (a child process; this process is the
//     page): a 10-page PDF package, from sending it to the CUPS job holding
//     its first page (the first page's content stream in CUPS's spool file)
//     and to the whole document handed to CUPS (target: under 100 ms, with
//     the document drawn in the sandboxed renderer)
//   - pages per second from the job file to the document handed to CUPS,
//     printed by a renderer (which copies these pages as they are rather
//     than drawing them: no picture is decoded), beside `pdftocairo -pdf`
//     on the same file in the same run, and the ratio (target: at least
//     2.5): a 100-page text PDF and a 20-page PDF with pictures
//   - the service's peak memory growth while it prints a 50 MiB PDF (target:
//     under 32 MiB; the renderer holds the document)
#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CupsBenchRig.h"
#include "ServiceChild.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileBase.h"
#include "printjobs/RendererClient.h"
#include "support/CupsRig.h"
#include "support/Packages.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace zelvio;
using namespace zelvio::test;
using nlohmann::json;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

std::string Wpdf(const std::string& Pdf, const json& Options) {
  const std::string J = Options.dump();
  return Pdf + J + Le32(static_cast<int32_t>(J.size()));
}

// An A4 PDF of Pages pages: text lines, and with Pictures a JPEG of W x H
// pixels per page (embedded as JPEG), as a scanned or photo document.
void MakePdf(const std::string& Path, int Pages, int Lines, int PictureW = 0, int PictureH = 0) {
  cairo_surface_t* S = cairo_pdf_surface_create(Path.c_str(), 595.28, 841.89);
  cairo_t* Cr = cairo_create(S);
  for (int I = 0; I < Pages; ++I) {
    if (PictureW > 0) {
      // Each page its own picture, so that nothing is shared between pages.
      const std::string Jpeg =
          zelvio::bench::NoisyJpeg(PictureW, PictureH, static_cast<unsigned>(I + 1), 96, "92");
      cairo_surface_t* Img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, PictureW, PictureH);
      auto* Copy = static_cast<unsigned char*>(malloc(Jpeg.size()));
      memcpy(Copy, Jpeg.data(), Jpeg.size());
      cairo_surface_set_mime_data(Img, CAIRO_MIME_TYPE_JPEG, Copy, Jpeg.size(), free, Copy);
      cairo_save(Cr);
      cairo_translate(Cr, 36, 300);
      cairo_scale(Cr, 520.0 / PictureW, 520.0 / PictureW);
      cairo_set_source_surface(Cr, Img, 0, 0);
      cairo_paint(Cr);
      cairo_restore(Cr);
      cairo_surface_destroy(Img);
    }
    cairo_set_source_rgb(Cr, 0, 0, 0);
    cairo_select_font_face(Cr, "Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(Cr, 10);
    for (int L = 0; L < Lines; ++L) {
      cairo_move_to(Cr, 40, 50 + L * 12);
      cairo_show_text(Cr, ("Page " + std::to_string(I + 1) + ", line " + std::to_string(L + 1) +
                           ": the quick brown fox jumps over the lazy dog 0123456789.")
                              .c_str());
    }
    cairo_show_page(Cr);
  }
  cairo_destroy(Cr);
  cairo_surface_finish(S);
  cairo_surface_destroy(S);
}

// Reads request Id's messages until Want matches one; that message.
json WaitFor(TWsTestClient& Page, const std::string& Id,
             const std::function<bool(const json&)>& Want, std::chrono::seconds Timeout = 300s) {
  const auto Deadline = Clock::now() + Timeout;
  while (Clock::now() < Deadline) {
    const auto M =
        Page.Read(std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()));
    if (M.Kind != TWsKind::wkText) break;
    const json J = json::parse(M.Data);
    if (J.value("id", "") != Id) continue;
    if (J.value("type", "") == "error") throw std::runtime_error("error reply: " + J.dump());
    if (Want(J)) return J;
  }
  throw std::runtime_error("no answer for " + Id);
}
bool IsStatus(const json& J) {
  return J.contains("data") && J["data"].is_object() && J["data"].contains("state-description");
}
bool IsDone(const json& J) {
  return J.contains("data") && J["data"].is_object() &&
         J["data"].value("result", "") == "ClientPrintJob done";
}

// pages/s of the print kind and of pdftocairo on the same file.
void PagesPerSecond(const char* What, const std::string& Dir, const std::string& Pdf, int Pages) {
  // One renderer per file, from a pool that keeps the next one waiting.
  TRendererPool Pool(TRendererLimits{});
  TKeptRenderer Renderers(Pool);
  TCupsPrinter P;
  P.SetPrinter("Zelvio_Office");
  P.PaperSize().SetPaperName("A4");
  const std::string Bytes = ReadAll(Pdf);
  double Ours = 1e9, Theirs = 1e9;
  for (int Run = 0; Run < 3; ++Run) {  // best of three for both
    const std::string Job = Dir + "/run" + std::to_string(Run) + ".wpdf";
    std::ofstream(Job, std::ios::binary) << Wpdf(Bytes, json::object());
    const auto T0 = Clock::now();
    if (PrintFileInRenderer(Renderers, Job, P, nullptr, nullptr, nullptr) == 0)
      std::fprintf(stderr, "%s: no job\n", What);
    Ours = std::min(Ours, Ms(Clock::now() - T0));
    const auto T1 = Clock::now();
    if (std::system(("pdftocairo -pdf '" + Pdf + "' '" + Dir + "/out.pdf'").c_str()) != 0)
      std::fprintf(stderr, "pdftocairo failed\n");
    Theirs = std::min(Theirs, Ms(Clock::now() - T1));
  }
  std::printf(
      "%-26s Zelvio %6.1f pages/s (%6.0f ms)   pdftocairo -pdf %6.1f pages/s (%6.0f ms)   "
      "ratio %.2f (target >= 2.5: %s)\n",
      What, Pages * 1000 / Ours, Ours, Pages * 1000 / Theirs, Theirs, Theirs / Ours,
      Theirs / Ours >= 2.5 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const bool OnlyPictures = argc > 1 && std::string(argv[1]) == "pictures";
  bench::TCupsBenchRig Cups;  // before any thread starts
  if (!Cups.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  const std::string Spool = "/tmp/zb-" + std::to_string(getpid()) + "/spool";
  const std::string Dir = "/tmp/zb-pdf-" + std::to_string(getpid());
  std::filesystem::create_directories(Dir);
  MakePdf(Dir + "/ten.pdf", 10, 60);
  MakePdf(Dir + "/text100.pdf", 100, 60);
  MakePdf(Dir + "/pictures20.pdf", 20, 10, 1600, 1200);
  MakePdf(Dir + "/big.pdf", 10, 10, 3000, 2200);  // about 50 MiB
  std::printf(
      "files: 10-page text %.0f KiB, 100-page text %.0f KiB, 20 pages with pictures %.1f MiB, "
      "big %.1f MiB\n",
      std::filesystem::file_size(Dir + "/ten.pdf") / 1024.0,
      std::filesystem::file_size(Dir + "/text100.pdf") / 1024.0,
      std::filesystem::file_size(Dir + "/pictures20.pdf") / 1048576.0,
      std::filesystem::file_size(Dir + "/big.pdf") / 1048576.0);
  if (!OnlyPictures) {
    zelvio::bench::TServiceChild Service;
    TWsTestClient Page;
    if (Page.Connect(Service.Port) != 101) return 1;
    Page.Read();
    const json Office = {{"type", 1}, {"name", "Zelvio_Office"}, {"paper", "A4"}};
    // The 10-page PDF, three times.
    for (int Run = 0; Run < 3; ++Run) {
      const std::string Id = "pdften0" + std::to_string(Run);
      const std::string Zip = MakeZip({{"1,1,ten" + std::to_string(Run) + ".wpdf",
                                        Wpdf(ReadAll(Dir + "/ten.pdf"), json::object())}});
      const std::string Frame = JobFrame(Package(Zip, Office.dump()), Id);
      Page.SendBinary(Frame);
      const auto Sent = Clock::now();
      const json First = WaitFor(Page, Id, IsStatus);
      const int Job = First["data"]["id"].get<int>();
      char Name[64];
      std::snprintf(Name, sizeof(Name), "/d%05d-001", Job);
      // The first page is in once its content stream has ended in the spool file.
      Clock::time_point FirstPage{};
      while (Clock::now() - Sent < 30s) {
        if (ReadAll(Spool + Name).find("endstream") != std::string::npos) {
          FirstPage = Clock::now();
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      // The whole document: CUPS has it once the job leaves "pending".
      Clock::time_point Whole{};
      while (Clock::now() - Sent < 30s) {
        if (JobState(Job) >= IPP_JSTATE_PROCESSING) {
          Whole = Clock::now();
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      WaitFor(Page, Id, IsDone);
      std::printf(
          "10-page PDF package: sent to the CUPS job holding its first page %.0f ms, to the "
          "whole document in CUPS %.0f ms (target under 100 ms: %s)\n",
          Ms(FirstPage - Sent), Ms(Whole - Sent), Ms(FirstPage - Sent) < 100 ? "met" : "NOT met");
    }
    // Peak memory growth for the big PDF.
    const std::string Zip =
        MakeZip({{"1,1,big.wpdf", Wpdf(ReadAll(Dir + "/big.pdf"), json::object()), true}});
    const std::string Frame = JobFrame(Package(Zip, Office.dump()), "pdfbig01");
    Service.ResetPeak();
    const long Before = zelvio::bench::StatusKiB(Service.Pid, "VmRSS");
    const auto Sent = Clock::now();
    Page.SendBinary(Frame);
    WaitFor(Page, "pdfbig01", IsDone);
    const long Peak = zelvio::bench::StatusKiB(Service.Pid, "VmHWM");
    std::printf(
        "%.1f MiB PDF through the service: %.0f ms to done; service peak memory growth %.1f MiB "
        "(target under 32 MiB: %s)\n",
        std::filesystem::file_size(Dir + "/big.pdf") / 1048576.0, Ms(Clock::now() - Sent),
        (Peak - Before) / 1024.0, Peak - Before < 32 * 1024 ? "met" : "NOT met");
  }
  if (!OnlyPictures) PagesPerSecond("100-page text PDF", Dir, Dir + "/text100.pdf", 100);
  PagesPerSecond("20-page PDF with pictures", Dir, Dir + "/pictures20.pdf", 20);
  std::filesystem::remove_all(Dir);
  return 0;
}
