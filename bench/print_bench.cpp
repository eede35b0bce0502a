// Benchmark of print jobs through the whole service, as a page sends them.
//
//   print_bench [--pictures N]
//
// The service runs in a child process (TService with its watchers and print
// thread, the tests' certificate) against a private CUPS server started for
// the run; this process is the page. Figures:
//   - package received to "Parsing OK" for a 1 MiB raw job and a 256 MiB ZIP
//   - package received to the CUPS job existing (its first status), 1 MiB raw
//   - the service's peak memory growth during the 256 MiB ZIP job (sent to a
//     TCP printer in this process; target under 64 MiB)
//   - ping round trips (p50, p99) of a second page while a job of N large
//     pictures prints from the first (target p99 under 50 ms), and the print
//     thread's time per picture page
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CupsBenchRig.h"
#include "ServiceChild.h"
#include "support/Packages.h"
#include "support/ServiceRig.h"
#include "support/TcpSink.h"
#include "support/WsTestClient.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace zelvio::test;
using nlohmann::json;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

void Open(TWsTestClient& Page, uint16_t Port) {
  if (Page.Connect(Port) != 101) throw std::runtime_error("connect: " + Page.Error);
  Page.Read();  // greeting
}

// Reads until request Id has a message matching Want; the time it came.
Clock::time_point WaitFor(TWsTestClient& Page, const std::string& Id,
                          const std::function<bool(const json&)>& Want,
                          std::chrono::seconds Timeout = 120s) {
  const auto Deadline = Clock::now() + Timeout;
  while (Clock::now() < Deadline) {
    const auto M =
        Page.Read(std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()));
    if (M.Kind != TWsKind::wkText) break;
    const json J = json::parse(M.Data);
    if (J.value("id", "") == Id && Want(J)) return Clock::now();
    if (J.value("id", "") == Id && J.value("type", "") == "error")
      throw std::runtime_error("error reply: " + J.dump());
  }
  throw std::runtime_error("no answer for " + Id);
}

bool IsParsingOk(const json& J) {
  return J.contains("data") && J["data"].is_object() &&
         J["data"].value("result", "") == "Parsing OK. Starting printing";
}
bool IsStatus(const json& J) {
  return J.contains("data") && J["data"].is_object() && J["data"].contains("state-description");
}

}  // namespace

int main(int argc, char** argv) {
  // At most a package's entries (MaxPackageEntries, 100).
  int Pictures = 100;
  for (int I = 1; I + 1 < argc; ++I)
    if (std::string(argv[I]) == "--pictures") Pictures = std::atoi(argv[I + 1]);

  zelvio::bench::TCupsBenchRig Cups;
  if (!Cups.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  zelvio::bench::TServiceChild Service;
  TTcpSink Sink(false);
  TWsTestClient Page, Other;
  Open(Page, Service.Port);
  Open(Other, Service.Port);

  // 1 MiB raw job to the raw queue.
  {
    const std::string Data(1 << 20, 'R');
    const json Raw = {{"type", 1}, {"name", "Zelvio_Raw"}};
    const std::string Frame = JobFrame(Package(Data, Raw.dump()), "raw1mib1");
    Page.SendBinary(Frame);
    const auto Sent = Clock::now();
    const auto Parsed = WaitFor(Page, "raw1mib1", IsParsingOk);
    const auto Exists = WaitFor(Page, "raw1mib1", IsStatus);
    std::printf(
        "1 MiB raw job: received to \"Parsing OK\" %.1f ms, to the CUPS job existing %.1f ms\n",
        Ms(Parsed - Sent), Ms(Exists - Sent));
  }

  // 256 MiB ZIP (four stored 64 MiB files) to a TCP printer.
  {
    std::vector<TZipEntry> Entries;
    std::string Chunk(64 << 20, '\0');
    std::mt19937 Rng(1);
    for (auto& C : Chunk) C = static_cast<char>(Rng());
    for (int I = 1; I <= 4; ++I)
      Entries.push_back({std::to_string(I) + ",1,part" + std::to_string(I) + ".bin", Chunk, true});
    Chunk.clear();
    Chunk.shrink_to_fit();
    const std::string Zip = MakeZip(Entries);
    Entries.clear();
    const json Net = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", Sink.Port()}};
    const std::string Frame = JobFrame(Package(Zip, Net.dump()), "zip256m1");
    // Peak memory from here on.
    Service.ResetPeak();
    const long Before = zelvio::bench::StatusKiB(Service.Pid, "VmRSS");
    Page.SendBinary(Frame);
    const auto Sent = Clock::now();
    const auto Parsed = WaitFor(Page, "zip256m1", IsParsingOk);
    const uint64_t Want = 4ull * (64 << 20);
    while (Sink.Count() < Want && Clock::now() - Sent < 300s) std::this_thread::sleep_for(10ms);
    const auto Printed = Clock::now();
    const long Peak = zelvio::bench::StatusKiB(Service.Pid, "VmHWM");
    std::printf(
        "256 MiB ZIP job: received to \"Parsing OK\" %.1f ms; all files sent to the printer after "
        "%.0f ms\n",
        Ms(Parsed - Sent), Ms(Printed - Sent));
    const double GrowthMiB = (Peak - Before) / 1024.0;
    std::printf(
        "service peak memory growth during the 256 MiB ZIP job: %.1f MiB (target under 64 MiB: "
        "%s)\n",
        GrowthMiB, GrowthMiB < 64 ? "met" : "NOT met");
  }

  // Pings of a second page while N large pictures print from the first.
  {
    const std::string Jpeg = zelvio::bench::NoisyJpeg(3000, 2000, 7, 32, "90");
    std::vector<TZipEntry> Entries;
    for (int I = 1; I <= Pictures; ++I)
      Entries.push_back(
          {std::to_string(I) + ",1,picture" + std::to_string(I) + ".jpg", Jpeg, true});
    const std::string Zip = MakeZip(Entries);
    const json Office = {{"type", 1}, {"name", "Zelvio_Office"}};
    Page.SendBinary(JobFrame(Package(Zip, Office.dump()), "pictures"));
    const auto Sent = Clock::now();
    WaitFor(Page, "pictures", IsParsingOk);
    // The page's own messages are read on a thread of their own.
    std::atomic<int> Jobs{0};
    std::atomic<bool> Done{false};
    Clock::time_point LastJob{};
    std::thread Reader([&] {
      std::set<long> Seen;
      while (!Done) {
        const auto M = Page.Read(200ms);
        if (M.Kind == TWsKind::wkTimeout) continue;
        if (M.Kind != TWsKind::wkText) break;
        const json J = json::parse(M.Data);
        if (IsStatus(J) && Seen.insert(J["data"]["id"].get<long>()).second) {
          LastJob = Clock::now();
          if (++Jobs >= Pictures) break;
        }
        if (J.value("type", "") == "error") {
          std::fprintf(stderr, "error reply: %s\n", J.dump().c_str());
          break;
        }
      }
    });
    std::vector<double> Rtt;
    long N = 0;
    while (Jobs < Pictures && Clock::now() - Sent < 600s) {
      const auto T0 = Clock::now();
      Other.SendText(R"({"id":"ping)" + std::to_string(++N) + R"(","type":"ping"})");
      const auto M = Other.Read(5s);
      if (M.Kind != TWsKind::wkText) break;
      Rtt.push_back(Ms(Clock::now() - T0));
      std::this_thread::sleep_for(20ms);
    }
    Done = true;
    Reader.join();
    std::sort(Rtt.begin(), Rtt.end());
    const auto Pct = [&](double P) {
      return Rtt.empty() ? 0 : Rtt[std::min(Rtt.size() - 1, static_cast<size_t>(P * Rtt.size()))];
    };
    std::printf(
        "%d pictures of 3000x2000 (JPEG %zu KiB each): %d spooled in %.1f s, %.0f ms per picture "
        "page\n",
        Pictures, Jpeg.size() / 1024, Jobs.load(), Ms(LastJob - Sent) / 1000,
        Ms(LastJob - Sent) / std::max(1, Jobs.load()));
    std::printf(
        "ping of another page meanwhile (%zu pings): p50 %.2f ms, p99 %.2f ms (target p99 under 50 "
        "ms: %s)\n",
        Rtt.size(), Pct(0.5), Pct(0.99), Pct(0.99) < 50 ? "met" : "NOT met");
  }
  return 0;
}
