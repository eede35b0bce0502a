// Benchmark of two destinations printing at once, as two pages send them.
//
//   destinations_bench [--pictures N] [--raster]
//
// The service runs in a child process against a private CUPS server; this
// process is the pages. Two jobs of N pictures each (default 100) go to two
// CUPS queues: Zelvio_Office and a second queue on the same PDF printer
// (Zelvio_Office2), so that what is measured is the service and not CUPS's
// filters; with --raster, Zelvio_Office and Zelvio_Basic, whose raster
// printer has CUPS run Ghostscript on every page. First one after the other
// (the second sent when the first's last spooler job exists), then side by
// side (both sent at once). Figure: the time until the last picture's
// spooler job exists, and how much faster side by side is (target at
// least 1.6 times on 2 cores), with the processor time the service and
// CUPS (cupsd, its filters and backends, the IPP printers) spent on it.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CupsBenchRig.h"
#include "ServiceChild.h"
#include "support/Packages.h"
#include "support/WsTestClient.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace zelvio::test;
using nlohmann::json;

namespace {

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

void Open(TWsTestClient& Page, uint16_t Port) {
  if (Page.Connect(Port) != 101) throw std::runtime_error("connect: " + Page.Error);
  Page.Read();  // greeting
}

// Reads request Id's messages until Count different spooler jobs have a
// status; the time the last one came.
Clock::time_point WaitForJobs(TWsTestClient& Page, const std::string& Id, int Count) {
  std::set<long> Seen;
  const auto Deadline = Clock::now() + 600s;
  while (Clock::now() < Deadline) {
    const auto M = Page.Read(5s);
    if (M.Kind == TWsKind::wkTimeout) continue;
    if (M.Kind != TWsKind::wkText) break;
    const json J = json::parse(M.Data);
    if (J.value("id", "") != Id) continue;
    if (J.value("type", "") == "error") throw std::runtime_error("error reply: " + J.dump());
    if (J.contains("data") && J["data"].is_object() && J["data"].contains("state-description") &&
        Seen.insert(J["data"]["id"].get<long>()).second && static_cast<int>(Seen.size()) >= Count)
      return Clock::now();
  }
  throw std::runtime_error("not every job of " + Id + " was spooled");
}

// Processor seconds of process Pid and its ended children (utime, stime,
// cutime, cstime of /proc/<pid>/stat).
double CpuSeconds(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  std::getline(In, Line);
  const auto Close = Line.rfind(')');
  if (Close == std::string::npos) return 0;
  std::istringstream Fields(Line.substr(Close + 2));
  std::string Field;
  double Ticks = 0;
  for (int I = 3; I <= 17 && Fields >> Field; ++I)
    if (I >= 14) Ticks += std::stod(Field);
  return Ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Every process but this one and the service whose command line names the
// rig's folder (cupsd, the IPP printers, the raw device).
double RigCpuSeconds(const std::string& RigDir, pid_t Service) {
  double Sum = 0;
  for (const auto& E : std::filesystem::directory_iterator("/proc")) {
    const std::string Name = E.path().filename().string();
    if (Name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t Pid = std::stoi(Name);
    if (Pid == getpid() || Pid == Service) continue;
    std::ifstream Cmd(E.path() / "cmdline");
    std::string Text((std::istreambuf_iterator<char>(Cmd)), std::istreambuf_iterator<char>());
    if (Text.find(RigDir) != std::string::npos) Sum += CpuSeconds(Pid);
  }
  return Sum;
}

}  // namespace

int main(int argc, char** argv) {
  int Pictures = 100;
  bool Raster = false;
  for (int I = 1; I < argc; ++I) {
    if (std::string(argv[I]) == "--pictures" && I + 1 < argc) Pictures = std::atoi(argv[++I]);
    if (std::string(argv[I]) == "--raster") Raster = true;
  }

  zelvio::bench::TCupsBenchRig Cups;
  if (!Cups.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  if (!Raster &&
      Cups.Shell(". " + Cups.Folder() + "/rig.env && lpadmin -p Zelvio_Office2 -E -v "
                 "\"$ZELVIO_RIG_OFFICE_URI\" -m everywhere") != 0) {
    std::fprintf(stderr, "the second PDF queue could not be added\n");
    return 1;
  }
  zelvio::bench::TServiceChild Service;
  TWsTestClient First, Second;
  Open(First, Service.Port);
  Open(Second, Service.Port);

  const std::string Jpeg = zelvio::bench::NoisyJpeg(2400, 1600, 3, 32, "90");
  std::vector<TZipEntry> Entries;
  for (int I = 1; I <= Pictures; ++I)
    Entries.push_back({std::to_string(I) + ",1,picture" + std::to_string(I) + ".jpg", Jpeg, true});
  const std::string Zip = MakeZip(Entries);
  const json Office = {{"type", 1}, {"name", "Zelvio_Office"}};
  const json Basic = {{"type", 1}, {"name", Raster ? "Zelvio_Basic" : "Zelvio_Office2"}};
  const auto Frame = [&](const json& Target, const std::string& Id) {
    return JobFrame(Package(Zip, Target.dump()), Id);
  };

  // Warm up both queues (fonts, filters, the first connection).
  {
    const std::vector<TZipEntry> One{{"1,1,warm.jpg", Jpeg, true}};
    First.SendBinary(JobFrame(Package(MakeZip(One), Office.dump()), "warm0001"));
    WaitForJobs(First, "warm0001", 1);
    Second.SendBinary(JobFrame(Package(MakeZip(One), Basic.dump()), "warm0002"));
    WaitForJobs(Second, "warm0002", 1);
  }

  const std::string RigDir = "/tmp/zb-" + std::to_string(getpid());
  const double Service0 = CpuSeconds(Service.Pid), Cups0 = RigCpuSeconds(RigDir, Service.Pid);
  const auto SerialStart = Clock::now();
  First.SendBinary(Frame(Office, "serial01"));
  WaitForJobs(First, "serial01", Pictures);
  Second.SendBinary(Frame(Basic, "serial02"));
  const auto SerialEnd = WaitForJobs(Second, "serial02", Pictures);
  const double Serial = Seconds(SerialEnd - SerialStart);
  const double Service1 = CpuSeconds(Service.Pid), Cups1 = RigCpuSeconds(RigDir, Service.Pid);
  // Let CUPS finish the jobs before the next run: its filters (Ghostscript
  // for the raster printer) go on after the last spooler job exists, and
  // would otherwise take their processor time from the side-by-side run.
  const auto QuietFrom = Clock::now();
  for (double Before = RigCpuSeconds(RigDir, Service.Pid); Clock::now() - QuietFrom < 180s;) {
    std::this_thread::sleep_for(1s);
    const double Now = RigCpuSeconds(RigDir, Service.Pid);
    if (Now - Before < 0.05) break;
    Before = Now;
  }
  const double Finish = Seconds(Clock::now() - QuietFrom);
  const double Cups2 = RigCpuSeconds(RigDir, Service.Pid);

  const auto ParallelStart = Clock::now();
  First.SendBinary(Frame(Office, "side0001"));
  Second.SendBinary(Frame(Basic, "side0002"));
  Clock::time_point Ends[2];
  std::thread Other([&] { Ends[1] = WaitForJobs(Second, "side0002", Pictures); });
  Ends[0] = WaitForJobs(First, "side0001", Pictures);
  Other.join();
  const double Parallel = Seconds(std::max(Ends[0], Ends[1]) - ParallelStart);

  const double Speedup = Serial / Parallel;
  cpu_set_t Cpus;
  CPU_ZERO(&Cpus);
  const int Cores = sched_getaffinity(0, sizeof(Cpus), &Cpus) == 0
                        ? CPU_COUNT(&Cpus)
                        : static_cast<int>(std::thread::hardware_concurrency());
  std::printf("two destinations (%s), %d pictures of 2400x1600 each (JPEG %zu KiB), %d cores:\n",
              Raster ? "Zelvio_Office and the raster Zelvio_Basic"
                     : "Zelvio_Office and Zelvio_Office2, PDF printers",
              Pictures, Jpeg.size() / 1024, Cores);
  std::printf(
      "  one after another %.2f s, side by side %.2f s: %.2f times faster "
      "(target at least 1.6: %s)\n",
      Serial, Parallel, Speedup, Speedup >= 1.6 ? "met" : "NOT met");
  const double PerPicture = 1000.0 / (2.0 * Pictures);
  std::printf(
      "  processor time per picture (one after another): service and its renderers %.0f ms, "
      "CUPS and its printers %.0f ms until the last spooler job, %.0f ms with what its "
      "filters did in the %.0f s after it\n",
      (Service1 - Service0) * PerPicture, (Cups1 - Cups0) * PerPicture,
      (Cups2 - Cups0) * PerPicture, Finish);
  return 0;
}
