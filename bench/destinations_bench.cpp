// Benchmark of two destinations printing at once, as two pages send them.
//
//   destinations_bench [--pictures N] [--queues raw|pdf|raster]
//                      [--service-cpus 0,1 --pages-cpu 2,3]
//
// The service runs in a child process against a private CUPS server; this
// process is the pages. Two jobs of N pictures each (default 100) go to two
// CUPS queues:
//   raw     (the default) two raw queues whose device is /dev/null
//           (Zelvio_RawA, Zelvio_RawB): CUPS neither converts nor sends, so
//           what is measured is the service and the spooler, not CUPS's
//           conversions or a virtual printer on the same processors
//   pdf     Zelvio_Office and a second queue on the same PDF printer
//           (Zelvio_Office2): CUPS runs its PDF filter on every job
//   raster  Zelvio_Office and Zelvio_Basic, whose raster printer has CUPS
//           run Ghostscript on every page
// With --service-cpus, the service, its renderers and CUPS run on those
// processors only and the pages (this process's threads) on --pages-cpu, so
// that the measuring side does not take the measured side's processors.
// First one after the other
// (the second sent when the first's last spooler job exists), then side by
// side (both sent at once). Figure: the time until the last picture's
// spooler job exists, and how much faster side by side is (target at
// least 1.6 times on 2 cores), with the processor time the service and
// CUPS (cupsd, its filters and backends, the IPP printers) spent on it.
#include <sched.h>
#include <sys/resource.h>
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

// The calling thread (and what it starts from now on) runs on Cpus only.
bool PinTo(const std::vector<int>& Cpus) {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  for (const int Cpu : Cpus) CPU_SET(Cpu, &Set);
  return sched_setaffinity(0, sizeof(Set), &Set) == 0;
}

std::vector<int> CpuList(const std::string& Text) {
  std::vector<int> Cpus;
  std::stringstream In(Text);
  for (std::string Item; std::getline(In, Item, ',');) Cpus.push_back(std::stoi(Item));
  return Cpus;
}

// Busy seconds of the given processors by everything on the machine
// (/proc/stat: all but idle and iowait).
double CpusBusySeconds(const std::vector<int>& Cpus) {
  std::ifstream In("/proc/stat");
  double Ticks = 0;
  for (std::string Line; std::getline(In, Line);) {
    for (const int Cpu : Cpus) {
      const std::string Name = "cpu" + std::to_string(Cpu) + " ";
      if (Line.rfind(Name, 0) != 0) continue;
      std::istringstream Fields(Line.substr(Name.size()));
      double Value = 0;
      for (int I = 0; I < 8 && Fields >> Value; ++I)
        if (I != 3 && I != 4) Ticks += Value;
    }
  }
  return Ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's own processor time (the pages).
double SelfCpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
         static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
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
  std::string Queues = "raw";
  std::vector<int> ServiceCpus, PagesCpus;
  for (int I = 1; I + 1 < argc; ++I) {
    if (std::string(argv[I]) == "--pictures")
      Pictures = std::atoi(argv[++I]);
    else if (std::string(argv[I]) == "--queues")
      Queues = argv[++I];
    else if (std::string(argv[I]) == "--service-cpus")
      ServiceCpus = CpuList(argv[++I]);
    else if (std::string(argv[I]) == "--pages-cpu")
      PagesCpus = CpuList(argv[++I]);
  }
  // CUPS and the service are started from this thread: they inherit it.
  if (!ServiceCpus.empty() && !PinTo(ServiceCpus)) {
    std::fprintf(stderr, "the service's processors cannot be set\n");
    return 2;
  }
  if (Queues != "raw" && Queues != "pdf" && Queues != "raster") {
    std::fprintf(stderr, "--queues takes raw, pdf or raster\n");
    return 2;
  }

  zelvio::bench::TCupsBenchRig Cups;
  if (!Cups.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  // (-E after -p: enabled, not encrypted.)
  const auto Add = [&](const std::string& Name, const std::string& Device,
                       const std::string& Model) {
    return Cups.Shell(". " + Cups.Folder() + "/rig.env && lpadmin -p " + Name + " -E -v " + Device +
                      " -m " + Model) == 0;
  };
  const std::string OfficeUri = "\"$ZELVIO_RIG_OFFICE_URI\"";
  const bool Added = Queues == "raster" ||
                     (Queues == "pdf" && Add("Zelvio_Office2", OfficeUri, "everywhere")) ||
                     (Queues == "raw" && Add("Zelvio_RawA", "file:///dev/null", "raw") &&
                      Add("Zelvio_RawB", "file:///dev/null", "raw"));
  if (!Added) {
    std::fprintf(stderr, "the benchmark's queues could not be added\n");
    return 1;
  }
  const std::string NameA = Queues == "raw" ? "Zelvio_RawA" : "Zelvio_Office";
  const std::string NameB = Queues == "raw"   ? "Zelvio_RawB"
                            : Queues == "pdf" ? "Zelvio_Office2"
                                              : "Zelvio_Basic";
  zelvio::bench::TServiceChild Service;
  if (!PagesCpus.empty() && !PinTo(PagesCpus)) {
    std::fprintf(stderr, "the pages' processors cannot be set\n");
    return 2;
  }
  TWsTestClient First, Second;
  Open(First, Service.Port);
  Open(Second, Service.Port);

  const std::string Jpeg = zelvio::bench::NoisyJpeg(2400, 1600, 3, 32, "90");
  std::vector<TZipEntry> Entries;
  for (int I = 1; I <= Pictures; ++I)
    Entries.push_back({std::to_string(I) + ",1,picture" + std::to_string(I) + ".jpg", Jpeg, true});
  const std::string Zip = MakeZip(Entries);
  const json Office = {{"type", 1}, {"name", NameA}};
  const json Basic = {{"type", 1}, {"name", NameB}};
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

  // The service's start-up work (the first complete list of the queues and
  // their capabilities) settles before the clock starts.
  const auto SettleFrom = Clock::now();
  for (double Before = CpuSeconds(Service.Pid); Clock::now() - SettleFrom < 10s;) {
    std::this_thread::sleep_for(200ms);
    const double Now = CpuSeconds(Service.Pid);
    if (Now - Before < 0.01) break;
    Before = Now;
  }

  const std::string RigDir = "/tmp/zb-" + std::to_string(getpid());
  const double Service0 = CpuSeconds(Service.Pid), Cups0 = RigCpuSeconds(RigDir, Service.Pid),
               Pages0 = SelfCpuSeconds(), All0 = CpusBusySeconds(ServiceCpus);
  const std::string Serial1 = Frame(Office, "serial01"), Serial2 = Frame(Basic, "serial02");
  const auto SerialStart = Clock::now();
  First.SendBinary(Serial1);
  WaitForJobs(First, "serial01", Pictures);
  Second.SendBinary(Serial2);
  const auto SerialEnd = WaitForJobs(Second, "serial02", Pictures);
  const double Serial = Seconds(SerialEnd - SerialStart);
  const double Service1 = CpuSeconds(Service.Pid), Cups1 = RigCpuSeconds(RigDir, Service.Pid),
               Pages1 = SelfCpuSeconds(), All1 = CpusBusySeconds(ServiceCpus);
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

  // The frames are made before the clock starts.
  const std::string FrameA = Frame(Office, "side0001"), FrameB = Frame(Basic, "side0002");
  const double Service3 = CpuSeconds(Service.Pid), Cups3 = RigCpuSeconds(RigDir, Service.Pid),
               Pages3 = SelfCpuSeconds(), All3 = CpusBusySeconds(ServiceCpus);
  const auto ParallelStart = Clock::now();
  // Two pages send at once, as two browsers would.
  Clock::time_point Ends[2];
  std::thread Other([&] {
    Second.SendBinary(FrameB);
    Ends[1] = WaitForJobs(Second, "side0002", Pictures);
  });
  First.SendBinary(FrameA);
  Ends[0] = WaitForJobs(First, "side0001", Pictures);
  Other.join();
  const double Parallel = Seconds(std::max(Ends[0], Ends[1]) - ParallelStart);
  const double Service4 = CpuSeconds(Service.Pid), Cups4 = RigCpuSeconds(RigDir, Service.Pid),
               Pages4 = SelfCpuSeconds(), All4 = CpusBusySeconds(ServiceCpus);

  const double Speedup = Serial / Parallel;
  cpu_set_t Cpus;
  CPU_ZERO(&Cpus);
  const int Cores = !ServiceCpus.empty() ? static_cast<int>(ServiceCpus.size())
                    : sched_getaffinity(0, sizeof(Cpus), &Cpus) == 0
                        ? CPU_COUNT(&Cpus)
                        : static_cast<int>(std::thread::hardware_concurrency());
  std::printf(
      "two destinations (%s and %s, %s queues), %d pictures of 2400x1600 each (JPEG %zu "
      "KiB), %d cores for the service and CUPS%s:\n",
      NameA.c_str(), NameB.c_str(), Queues.c_str(), Pictures, Jpeg.size() / 1024, Cores,
      PagesCpus.empty() ? " (and the pages)" : ", the pages on others");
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
  // How many processors each run kept busy: the service, CUPS and the pages.
  std::printf(
      "  processors busy: one after another %.2f (service %.2f, CUPS %.2f, pages %.2f), side by "
      "side %.2f (service %.2f, CUPS %.2f, pages %.2f)\n",
      (Service1 - Service0 + Cups1 - Cups0 + Pages1 - Pages0) / Serial,
      (Service1 - Service0) / Serial, (Cups1 - Cups0) / Serial, (Pages1 - Pages0) / Serial,
      (Service4 - Service3 + Cups4 - Cups3 + Pages4 - Pages3) / Parallel,
      (Service4 - Service3) / Parallel, (Cups4 - Cups3) / Parallel, (Pages4 - Pages3) / Parallel);
  if (!ServiceCpus.empty())
    std::printf(
        "  the service's processors busy with anything (other programs included): one after "
        "another %.2f, side by side %.2f of %zu\n",
        (All1 - All0) / Serial, (All4 - All3) / Parallel, ServiceCpus.size());
  return 0;
}
