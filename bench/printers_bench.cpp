// Benchmark of the printer information requests and printer events as a
// page sees them: the whole service runs in this process (TLS listener,
// dispatcher, handler on a main loop thread) against a private CUPS server
// started for the run, and a TLS WebSocket client times each request from
// sending it to receiving its last message.
//
//   printers_bench [--runs N] [--queues Q] [--idle SECONDS] [--model M]
//
// Figures, for the two IPP Everywhere printers of the private server and
// then with queues added up to Q queues in all (default 1000), raw ones or
// with the driver M as lpadmin -m takes it (drv:///sample.drv/zebra.ppd:
// queues whose papers and trays are read queue by queue):
// "printers_list", "printers_complete_list" at detail level 0 and at detail
// level 1, each the median, min and max of N runs (default 10); the first
// level 0 list of a service started with Q queues, before it knows their
// capabilities, and the later ones. Targets: "printers_list" 5 ms with 2
// queues and 20 ms with 1000; level 0 with 1000 queues under 2 s the first
// time and under 100 ms later. Then a printer modification event: the time
// from CUPS's answer to a Pause-Printer (or Resume-Printer) to the event at
// the page, after the watcher has idled and while events come (target
// 50 ms while active); and the CPU the service and cupsd use over a minute
// of idling (--idle) with one page connected and one subscription (target
// under 0.5 % of a core).
#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CupsBenchRig.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

using Clock = std::chrono::steady_clock;
using zelvio::test::TWsKind;
using zelvio::test::TWsTestClient;

namespace {

// Sends the request and reads up to its last message; the reply's data and
// the time taken.
double Request(TWsTestClient& Page, const std::string& Text, nlohmann::ordered_json* Data) {
  const auto T0 = Clock::now();
  Page.SendText(Text);
  for (;;) {
    const auto M = Page.Read(std::chrono::seconds(60));
    if (M.Kind != TWsKind::wkText) {
      std::fprintf(stderr, "no reply to %s\n", Text.c_str());
      std::exit(1);
    }
    auto J = nlohmann::ordered_json::parse(M.Data);
    if (J.contains("last")) break;
    if (J["type"] != "message") {
      std::fprintf(stderr, "error reply: %s\n", M.Data.c_str());
      std::exit(1);
    }
    if (Data != nullptr) *Data = J["data"];
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - T0).count();
}

void Measure(TWsTestClient& Page, int Runs, const char* What, const std::string& Text,
             size_t Queues, double TargetMs) {
  std::vector<double> Ms;
  nlohmann::ordered_json Data;
  for (int I = 0; I < Runs; ++I) Ms.push_back(Request(Page, Text, &Data));
  std::sort(Ms.begin(), Ms.end());
  const size_t Got = Data.contains("result") ? Data["result"].size() : Queues;
  const double Median = Ms[Ms.size() / 2];
  std::printf("%3zu queues  %-30s median %8.2f ms  min %8.2f  max %8.2f  (n=%d)  %s\n", Queues,
              What, Median, Ms.front(), Ms.back(), Runs,
              Got != Queues ? "WRONG COUNT" : (Median < TargetMs ? "ok" : "OVER TARGET"));
}

void MeasureAll(TWsTestClient& Page, int Runs, size_t Queues, double NamesTargetMs,
                double ListTargetMs) {
  Measure(Page, Runs, "printers_complete_list level 0",
          R"({"id":"b","type":"printers_complete_list","data":{"detail_level":0}})", Queues,
          ListTargetMs);
  Measure(Page, Runs, "printers_list", R"({"id":"n","type":"printers_list"})", Queues,
          NamesTargetMs);
  Measure(Page, Runs, "printers_complete_list level 1",
          R"({"id":"c","type":"printers_complete_list","data":{"detail_level":1}})", Queues,
          ListTargetMs);
}

}  // namespace

// CPU seconds used so far by process Pid (user + system).
double CpuSeconds(int Pid) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  const auto Close = Text.rfind(')');
  if (Close == std::string::npos) return 0;
  std::istringstream Fields(Text.substr(Close + 2));
  std::string Skip;
  for (int I = 0; I < 11; ++I) Fields >> Skip;  // state ... cmajflt
  double User = 0, System = 0;
  Fields >> User >> System;
  return (User + System) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int CupsdPid(const std::string& Dir) {
  std::ifstream F(Dir + "/run/cupsd.pid");
  int Pid = 0;
  F >> Pid;
  return Pid;
}

// Pauses or resumes Queue through IPP; the time CUPS answered.
Clock::time_point PauseQueue(const std::string& Queue, bool Pause) {
  ipp_t* Request = ippNewRequest(Pause ? IPP_OP_PAUSE_PRINTER : IPP_OP_RESUME_PRINTER);
  char Uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, Uri, sizeof(Uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", Queue.c_str());
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, Request, "/admin/"));
  return Clock::now();
}

// The page's next printer event about Queue; the time it came.
Clock::time_point NextEvent(TWsTestClient& Page, const std::string& Queue) {
  for (;;) {
    const auto M = Page.Read(std::chrono::seconds(10));
    if (M.Kind != TWsKind::wkText) {
      std::fprintf(stderr, "no printer event\n");
      std::exit(1);
    }
    auto J = nlohmann::ordered_json::parse(M.Data);
    if (J["data"].contains("update") && J["data"]["update"]["name"] == Queue) return Clock::now();
  }
}

void EventLatency(TWsTestClient& Page, const std::string& Queue, int Runs) {
  std::vector<double> Idle, Active;
  bool Pause = true;
  for (int I = 0; I < Runs; ++I) {
    // After the watcher has slowed down, then right after another event.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto Changed = PauseQueue(Queue, Pause);
    Pause = !Pause;
    Idle.push_back(
        std::chrono::duration<double, std::milli>(NextEvent(Page, Queue) - Changed).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Changed = PauseQueue(Queue, Pause);
    Pause = !Pause;
    Active.push_back(
        std::chrono::duration<double, std::milli>(NextEvent(Page, Queue) - Changed).count());
  }
  for (auto* V : {&Idle, &Active}) std::sort(V->begin(), V->end());
  std::printf("printer event, watcher idle      median %8.2f ms  min %8.2f  max %8.2f  (n=%d)\n",
              Idle[Idle.size() / 2], Idle.front(), Idle.back(), Runs);
  std::printf(
      "printer event, while active      median %8.2f ms  min %8.2f  max %8.2f  (n=%d)  %s\n",
      Active[Active.size() / 2], Active.front(), Active.back(), Runs,
      Active[Active.size() / 2] < 50 ? "ok" : "OVER TARGET");
}

void IdleCpu(const zelvio::bench::TCupsBenchRig& Rig, int Seconds) {
  const int Cupsd = CupsdPid(Rig.Folder());
  const double Service0 = CpuSeconds(getpid()), Cups0 = CpuSeconds(Cupsd);
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  const double Service = CpuSeconds(getpid()) - Service0, Cups = CpuSeconds(Cupsd) - Cups0;
  const double Share = 100.0 * (Service + Cups) / Seconds;
  std::printf(
      "idle %d s, one page, one subscription: service %.3f s, cupsd %.3f s CPU = %.3f %% "
      "of a core  %s\n",
      Seconds, Service, Cups, Share, Share < 0.5 ? "ok" : "OVER TARGET");
}

int main(int argc, char** argv) {
  int Runs = 10, Queues = 1000, IdleSeconds = 60;
  std::string Model = "raw";
  for (int I = 1; I + 1 < argc; ++I) {
    if (std::string(argv[I]) == "--model") Model = argv[I + 1];
    if (std::string(argv[I]) == "--runs") Runs = std::max(1, std::atoi(argv[I + 1]));
    if (std::string(argv[I]) == "--queues") Queues = std::max(3, std::atoi(argv[I + 1]));
    if (std::string(argv[I]) == "--idle") IdleSeconds = std::max(1, std::atoi(argv[I + 1]));
  }
  const int AddedQueues = Queues - 2;

  zelvio::bench::TCupsBenchRig Rig;
  if (!Rig.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  // The two IPP Everywhere printers only.
  Rig.Shell("lpadmin -x Zelvio_Raw");

  int Code = 0;
  {
    zelvio::test::TServiceRig Service;
    TWsTestClient Page;
    if (Page.Connect(Service.Port()) != 101 || Page.Read().Kind != TWsKind::wkText) {
      std::fprintf(stderr, "could not connect: %s\n", Page.Error.c_str());
      return 1;
    }
    Request(Page, R"({"id":"w","type":"printers_list"})", nullptr);  // warm-up
    // The round trip of the smallest request, for comparison.
    Measure(Page, Runs, "ping", R"({"id":"p","type":"ping"})", 2, 100);
    MeasureAll(Page, Runs, 2, 5, 100);

    // Printer events and idling, with one page and one subscription.
    Page.SendText(R"({"id":"e","type":"on_printer_modification"})");
    Page.Read(std::chrono::seconds(10));  // "OK"
    EventLatency(Page, "Zelvio_Basic", Runs);
    IdleCpu(Rig, IdleSeconds);
  }

  const auto T0 = Clock::now();
  // Four lpadmin at a time: adding a thousand queues one by one takes minutes.
  Code =
      Rig.Shell("seq " + std::to_string(AddedQueues) +
                " | xargs -P 4 -I{} lpadmin -p Zelvio_Bench_{} -E -v file:/dev/null -m " + Model);
  std::printf("(adding %d queues (-m %s) took %.1f s)\n", AddedQueues, Model.c_str(),
              std::chrono::duration<double>(Clock::now() - T0).count());
  if (Code != 0) {
    std::fprintf(stderr, "lpadmin could not add the queues\n");
  } else {
    // CUPS writes the new queues' files: the figures are for a server at rest.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // A service started now knows none of the queues' capabilities.
    zelvio::test::TServiceRig Service;
    TWsTestClient Page;
    if (Page.Connect(Service.Port()) != 101 || Page.Read().Kind != TWsKind::wkText) {
      std::fprintf(stderr, "could not connect: %s\n", Page.Error.c_str());
      return 1;
    }
    const double Cups0 = CpuSeconds(CupsdPid(Rig.Folder())), Own0 = CpuSeconds(getpid());
    Measure(Page, 1, "level 0, first after start", R"({"id":"w","type":"printers_complete_list"})",
            2 + AddedQueues, 2000);
    std::printf("(meanwhile cupsd used %.2f s of CPU, the service %.2f s)\n",
                CpuSeconds(CupsdPid(Rig.Folder())) - Cups0, CpuSeconds(getpid()) - Own0);
    MeasureAll(Page, std::max(1, Runs / 2), 2 + AddedQueues, 20, 100);
  }
  Rig.Shell("seq " + std::to_string(AddedQueues) + " | xargs -P 4 -I{} lpadmin -x Zelvio_Bench_{}");
  return Code == 0 ? 0 : 1;
}
