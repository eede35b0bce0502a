// Benchmark of the secure WebSocket server (our listener with the real
// dispatcher) against a bare Beast TLS WebSocket echo server with the same
// TLS settings, side by side in one run.
//
//   ws_bench [--server-cpu N] [--only SECTION]
//                                  runs both servers, each in processes of
//                                  its own pinned to CPU N with taskset, and
//                                  prints every figure beside the echo's
//                                  (with --only: one section, e.g.
//                                  "requests/s" or "ping")
//   ws_bench --serve-zelvio PORT   our listener on a GLib main loop
//   ws_bench --serve-echo PORT     the bare echo server
//
// Figures (each section on a freshly started server):
//   - ping round trip p50/p99 over one connection, alone and with a stalled
//     page beside it: a second connection with a tiny receive buffer that
//     sends 1,000 "about" requests and never reads;
//   - requests per second with 8 connections x 16 "ping" requests in
//     flight, and the server's CPU time (user + system) per request;
//   - upload throughput of one 256 MiB and one 1 GiB binary message, and
//     the server's peak memory growth meanwhile;
//   - the server's threads and memory with 1,000 idle TCP sockets (no TLS
//     handshake), and with 200 TLS handshakes left half-open.
// It prints figures and asserts nothing.
//
// Its parts (WsBench.h): ZelvioServer.cpp, the echo in EchoServer.cpp and
// EchoSession.cpp, ServerProcess.cpp, the measuring client in Client.cpp,
// ClientRead.cpp and ClientWrite.cpp, the sections in Measures.cpp.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "WsBench.h"

using namespace zelvio::bench;

namespace {

// --- Both servers -------------------------------------------------------------

// Each section runs on the echo and then on ours, each on a freshly started
// server, so that the two figures of a row are taken close together on a
// machine whose load changes.
void Measure(const std::string& Self, const std::string& Cpu, const std::string& Only,
             TFigures& Echo, TFigures& Ours) {
  using TSection = void (*)(TServerProcess&, TFigures&);
  const std::pair<const char*, TSection> Sections[] = {
      {"ping", MeasurePing},
      {"requests/s", MeasureRps},
      {"uploads", MeasureUploads},
      {"idle sockets", MeasureIdleSockets},
      {"half-open handshakes", MeasureHalfOpen},
  };
  for (const auto& [Name, Run] : Sections) {
    if (!Only.empty() && Only != Name) continue;
    for (const auto& [Mode, F] : {std::pair<const char*, TFigures*>{"--serve-echo", &Echo},
                                  std::pair<const char*, TFigures*>{"--serve-zelvio", &Ours}}) {
      std::fprintf(stderr, "%s: %s...\n", Mode + 8, Name);
      try {
        TServerProcess Server(Self, Mode, Cpu);
        try {
          Run(Server, *F);
        } catch (const std::exception& E) {
          F->Notes.push_back(std::string(Name) + ": " + E.what());
        }
        const std::string Note = Server.Stop();
        if (!Note.empty()) F->Notes.push_back(std::string("after ") + Name + ": " + Note);
      } catch (const std::exception& E) {
        F->Notes.push_back(std::string(Name) + ": " + E.what());
      }
    }
  }
}

std::string Cell(const TValue& V) {
  char Text[64];
  if (!V.Note.empty()) return V.Note;
  if (std::isnan(V.V)) return "-";
  std::snprintf(Text, sizeof Text, "%.1f", V.V);
  return Text;
}

void Row(const std::string& Name, const TValue& Ours, const TValue& Echo) {
  std::string Ratio = "-";
  if (!std::isnan(Ours.V) && !std::isnan(Echo.V) && Echo.V != 0) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.2f", Ours.V / Echo.V);
    Ratio = Text;
  }
  std::printf("%-46s %16s %12s %7s\n", Name.c_str(), Cell(Ours).c_str(), Cell(Echo).c_str(),
              Ratio.c_str());
}

const char* Met(bool Ok) { return Ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  if (Args.size() == 2 && Args[0] == "--serve-zelvio")
    return ServeZelvio(static_cast<uint16_t>(std::stoi(Args[1])));
  if (Args.size() == 2 && Args[0] == "--serve-echo")
    return ServeEcho(static_cast<uint16_t>(std::stoi(Args[1])));
  std::string ServerCpu = "0", Only;
  for (size_t I = 0; I + 1 < Args.size(); I += 2) {
    if (Args[I] == "--server-cpu") ServerCpu = Args[I + 1];
    if (Args[I] == "--only") Only = Args[I + 1];
  }

  std::string Self(4096, '\0');
  Self.resize(static_cast<size_t>(
      std::max<ssize_t>(0, readlink("/proc/self/exe", Self.data(), Self.size()))));
  signal(SIGPIPE, SIG_IGN);
  // 1,000 sockets here, several descriptors per connection in the servers
  // (which inherit the limit).
  rlimit Files{};
  getrlimit(RLIMIT_NOFILE, &Files);
  Files.rlim_cur = Files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &Files);

  const std::string LoadBefore = LoadAverage();
  TFigures Echo, Ours;
  Measure(Self, ServerCpu, Only, Echo, Ours);

  std::printf("load average (1, 5, 15 min): %s at start, %s at end\n", LoadBefore.c_str(),
              LoadAverage().c_str());
  std::printf("%-46s %16s %12s %7s\n", "figure", "zelvio", "bare echo", "ratio");
  Row("ping round trip p50 (us)", Ours.PingP50, Echo.PingP50);
  Row("ping round trip p99 (us)", Ours.PingP99, Echo.PingP99);
  Row("ping p50 beside a stalled page (us)", Ours.StalledP50, Echo.StalledP50);
  Row("ping p99 beside a stalled page (us)", Ours.StalledP99, Echo.StalledP99);
  Row("pings answered beside a stalled page (of " + std::to_string(PingCount) + ")",
      Ours.StalledAnswered, Echo.StalledAnswered);
  Row("requests/s, 8 connections x 16 in flight", Ours.Rps, Echo.Rps);
  Row("server CPU per request (us)", Ours.CpuPerRequestUs, Echo.CpuPerRequestUs);
  Row("client CPU per request (us)", Ours.ClientCpuPerRequestUs, Echo.ClientCpuPerRequestUs);
  for (size_t I = 0; I < UploadSizes.size(); ++I) {
    const TValue None;
    const size_t Size = UploadSizes[I] / MiB;
    Row("upload " +
            (Size >= 1024 ? std::to_string(Size / 1024) + " GiB" : std::to_string(Size) + " MiB") +
            " (MiB/s)",
        I < Ours.UploadMiBs.size() ? Ours.UploadMiBs[I] : None,
        I < Echo.UploadMiBs.size() ? Echo.UploadMiBs[I] : None);
  }
  Row("server peak growth during the uploads (MiB)", Ours.UploadGrowthMiB, Echo.UploadGrowthMiB);
  Row("server threads, no connection", Ours.IdleThreads, Echo.IdleThreads);
  Row("server VmRSS, no connection (MiB)", Ours.IdleRssMiB, Echo.IdleRssMiB);
  const std::string Idle = std::to_string(IdleSockets) + " idle TCP sockets";
  Row("server threads, " + Idle, Ours.SocketsThreads, Echo.SocketsThreads);
  Row("server VmRSS, " + Idle + " (MiB)", Ours.SocketsRssMiB, Echo.SocketsRssMiB);
  Row("server VmHWM, " + Idle + " (MiB)", Ours.SocketsHwmMiB, Echo.SocketsHwmMiB);
  const std::string Half = std::to_string(HalfOpenHandshakes) + " half-open TLS handshakes";
  Row("server threads, " + Half, Ours.HalfOpenThreads, Echo.HalfOpenThreads);
  Row("server VmRSS, " + Half + " (MiB)", Ours.HalfOpenRssMiB, Echo.HalfOpenRssMiB);
  Row("server VmHWM, " + Half + " (MiB)", Ours.HalfOpenHwmMiB, Echo.HalfOpenHwmMiB);
  for (const auto& N : Echo.Notes) std::printf("note (bare echo): %s\n", N.c_str());
  for (const auto& N : Ours.Notes) std::printf("note (zelvio): %s\n", N.c_str());

  const auto Ratio = [](const TValue& A, const TValue& B) {
    return std::isnan(A.V) || std::isnan(B.V) || B.V == 0 ? 0.0 : A.V / B.V;
  };
  std::printf("target ping p50 <= 1.5x bare echo: %s\n",
              Met(!std::isnan(Ours.PingP50.V) && Ratio(Ours.PingP50, Echo.PingP50) <= 1.5));
  std::printf("target ping beside a stalled page answered: %s\n",
              Met(Ours.StalledAnswered.V == PingCount));
  std::printf("target requests/s >= 0.8x bare echo: %s\n", Met(Ratio(Ours.Rps, Echo.Rps) >= 0.8));
  bool UploadOk = Ours.UploadMiBs.size() == UploadSizes.size();
  for (size_t I = 0; UploadOk && I < UploadSizes.size(); ++I)
    UploadOk = I < Echo.UploadMiBs.size() && Ratio(Ours.UploadMiBs[I], Echo.UploadMiBs[I]) >= 0.85;
  std::printf("target upload >= 0.85x bare echo: %s\n", Met(UploadOk));
  std::printf("target peak growth < 32 MiB while receiving: %s\n",
              Met(!std::isnan(Ours.UploadGrowthMiB.V) && Ours.UploadGrowthMiB.V < 32));
  return 0;
}
