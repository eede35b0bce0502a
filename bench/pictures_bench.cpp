// Print-thread time per picture page: N large JPEG pictures printed one
// after another through the picture kind to the office printer of a private
// CUPS server, each call timed from loading the picture to the end of its
// CUPS document. Also the decoding time alone.
//   build/bench/pictures_bench [count] [width] [height]
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "CupsBenchRig.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "printjobs/FileBase.h"
#include "printjobs/Pictures.h"
#include "printjobs/RendererClient.h"

using namespace zelvio;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// A photo-like picture: smooth gradients with some texture, so that JPEG
// compresses it as it would a real photograph.
bool WriteJpeg(const std::string& Path, int W, int H) {
  GdkPixbuf* P = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, W, H);
  guchar* Pixels = gdk_pixbuf_get_pixels(P);
  const int Stride = gdk_pixbuf_get_rowstride(P);
  unsigned Seed = 1;
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      Seed = Seed * 1103515245 + 12345;
      guchar* Px = Pixels + static_cast<size_t>(Y) * Stride + X * 3;
      Px[0] = static_cast<guchar>((X * 255 / W + (Seed >> 28)) & 0xFF);
      Px[1] = static_cast<guchar>((Y * 255 / H + (Seed >> 27)) & 0xFF);
      Px[2] = static_cast<guchar>(((X + Y) * 127 / (W + H) + 64) & 0xFF);
    }
  GError* Error = nullptr;
  const bool Ok = gdk_pixbuf_save(P, Path.c_str(), "jpeg", &Error, "quality", "90", nullptr);
  g_object_unref(P);
  if (!Ok) std::fprintf(stderr, "cannot write %s: %s\n", Path.c_str(), Error->message);
  return Ok;
}

void Report(const char* What, std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const double Mean = std::accumulate(V.begin(), V.end(), 0.0) / V.size();
  std::printf("%-34s mean %7.1f ms  median %7.1f ms  max %7.1f ms  (n=%zu)\n", What, Mean,
              V[V.size() / 2], V.back(), V.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int Count = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20);
  const int Width = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int Height = argc > 3 ? std::atoi(argv[3]) : 2000;
  bench::TCupsBenchRig Rig;  // before any thread starts
  if (!Rig.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  const std::string Dir = "/tmp/zb-pictures-" + std::to_string(getpid());
  std::filesystem::create_directories(Dir);
  const std::string Source = Dir + "/source.jpg";
  if (!WriteJpeg(Source, Width, Height)) return 1;
  std::printf("pictures: %d x %d JPEG (%.1f MiB file), %d pages to Zelvio_Office (A4, 600 dpi)\n",
              Width, Height, std::filesystem::file_size(Source) / 1048576.0, Count);

  std::vector<double> Decode;
  for (int I = 0; I < std::min(Count, 5); ++I) {
    const auto T0 = Clock::now();
    TPicture P = LoadPicture(Source);
    Decode.push_back(Ms(Clock::now() - T0));
  }

  // One renderer per file, from a pool that keeps the next one waiting.
  TRendererPool Pool(TRendererLimits{});
  TKeptRenderer Renderers(Pool);
  TCupsPrinter P;
  P.SetPrinter("Zelvio_Office");
  P.PaperSize().SetPaperName("A4");
  std::vector<double> Pages;
  for (int I = 0; I < Count; ++I) {
    const std::string File = Dir + "/photo" + std::to_string(I) + ".jpg";
    std::filesystem::copy_file(Source, File);
    const auto T0 = Clock::now();
    const uint32_t Id = PrintFileInRenderer(Renderers, File, P, nullptr, nullptr, nullptr);
    Pages.push_back(Ms(Clock::now() - T0));
    if (Id == 0) std::fprintf(stderr, "page %d: no job\n", I);
  }
  Report("decoding alone", Decode);
  Report("per picture page (renderer to CUPS)", Pages);
  std::filesystem::remove_all(Dir);
  return 0;
}
