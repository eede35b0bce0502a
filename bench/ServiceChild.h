#pragma once
// What the print benchmarks share: the whole service in a child process
// (so that its memory is measured alone), a process's memory figures, and a
// noisy, poorly compressible JPEG like a photo.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ServiceRig.h"

namespace zelvio::bench {

// A value in KiB of /proc/<Pid>/status ("VmRSS", "VmHWM"); -1 when absent.
inline long StatusKiB(pid_t Pid, const std::string& Key) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind(Key + ":", 0) == 0) return std::stol(Line.substr(Key.size() + 1));
  return -1;
}

// The service (TServiceRig: the tests' certificate, allowed origin
// https://page.example) in a child process forked before this process
// starts threads; its port comes back through a pipe and it stops when the
// pipe to it closes. With ZELVIO_BENCH_LOG set, its log is written to that
// file when it stops.
struct TServiceChild {
  pid_t Pid = -1;
  uint16_t Port = 0;
  int ToChild = -1;

  TServiceChild() {
    int Up[2], Down[2];
    if (pipe(Up) != 0 || pipe(Down) != 0) throw std::runtime_error("pipe");
    Pid = fork();
    if (Pid == 0) {
      close(Up[0]);
      close(Down[1]);
      {
        test::TServiceRig Rig;
        const uint16_t P = Rig.Port();
        if (write(Up[1], &P, sizeof(P)) != sizeof(P)) _exit(1);
        char C;
        while (read(Down[0], &C, 1) > 0) {
        }
        Rig.Stop();
        if (const char* Path = std::getenv("ZELVIO_BENCH_LOG"))
          std::ofstream(Path) << Rig.Log.All();
      }
      _exit(0);
    }
    close(Up[1]);
    close(Down[0]);
    ToChild = Down[1];
    if (read(Up[0], &Port, sizeof(Port)) != sizeof(Port))
      throw std::runtime_error("the service did not start");
    close(Up[0]);
  }
  ~TServiceChild() {
    close(ToChild);
    int Status = 0;
    for (int I = 0; I < 1000 && waitpid(Pid, &Status, WNOHANG) != Pid; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(Pid, SIGKILL);
    waitpid(Pid, &Status, 0);
  }
  TServiceChild(const TServiceChild&) = delete;
  TServiceChild& operator=(const TServiceChild&) = delete;

  // Peak memory from now on (VmHWM restarts from the current size).
  void ResetPeak() const { std::ofstream("/proc/" + std::to_string(Pid) + "/clear_refs") << "5"; }
};

// A noisy photo-like JPEG of W x H: a gradient with noise up to NoiseSpan.
inline std::string NoisyJpeg(int W, int H, unsigned Seed, int NoiseSpan, const char* Quality) {
  GdkPixbuf* P = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, W, H);
  std::mt19937 Rng(Seed);
  guchar* Px = gdk_pixbuf_get_pixels(P);
  const int Stride = gdk_pixbuf_get_rowstride(P);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W * 3; ++X)
      Px[Y * Stride + X] = static_cast<guchar>((X + Y) / 8 + Rng() % NoiseSpan);
  gchar* Buffer = nullptr;
  gsize Size = 0;
  gdk_pixbuf_save_to_buffer(P, &Buffer, &Size, "jpeg", nullptr, "quality", Quality, nullptr);
  std::string Out(Buffer, Size);
  g_free(Buffer);
  g_object_unref(P);
  return Out;
}

}  // namespace zelvio::bench
