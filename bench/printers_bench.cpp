// Benchmark of the printer information requests as a page sees them: the
// whole service runs in this process (TLS listener, dispatcher, handler on a
// main loop thread) against a private CUPS server started for the run, and a
// TLS WebSocket client times each request from sending it to receiving its
// last message.
//
//   printers_bench [--runs N] [--queues Q]
//
// Figures, for the two IPP Everywhere printers of the private server and
// then with raw queues added up to Q queues in all (default 1000):
// "printers_list", "printers_complete_list" at detail level 0 and at detail
// level 1, each the median, min and max of N runs (default 10), and the
// first level 0 list with 1000 queues, before the service knows their
// capabilities. Targets: under 100 ms with 2 queues, under 2 s with 1000
// (the first level 0 list: under 5 s).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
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

void MeasureAll(TWsTestClient& Page, int Runs, size_t Queues, double TargetMs) {
  // Level 0 first: it enumerates the printers again, which the names list
  // then uses.
  Measure(Page, Runs, "printers_complete_list level 0",
          R"({"id":"b","type":"printers_complete_list","data":{"detail_level":0}})", Queues,
          TargetMs);
  Measure(Page, Runs, "printers_list", R"({"id":"n","type":"printers_list"})", Queues, TargetMs);
  Measure(Page, Runs, "printers_complete_list level 1",
          R"({"id":"c","type":"printers_complete_list","data":{"detail_level":1}})", Queues,
          TargetMs);
}

}  // namespace

int main(int argc, char** argv) {
  int Runs = 10, Queues = 1000;
  for (int I = 1; I + 1 < argc; ++I) {
    if (std::string(argv[I]) == "--runs") Runs = std::max(1, std::atoi(argv[I + 1]));
    if (std::string(argv[I]) == "--queues") Queues = std::max(3, std::atoi(argv[I + 1]));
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
    MeasureAll(Page, Runs, 2, 100);

    const auto T0 = Clock::now();
    // Four lpadmin at a time: adding a thousand queues one by one takes minutes.
    Code = Rig.Shell("seq " + std::to_string(AddedQueues) +
                     " | xargs -P 4 -I{} lpadmin -p Zelvio_Bench_{} -E -v file:/dev/null -m raw");
    std::printf("(adding %d raw queues took %.1f s)\n", AddedQueues,
                std::chrono::duration<double>(Clock::now() - T0).count());
    if (Code != 0) {
      std::fprintf(stderr, "lpadmin could not add the queues\n");
    } else {
      // CUPS writes the new queues' files and the service's printers watcher
      // reads each added queue: the figures are for a server at rest.
      std::this_thread::sleep_for(std::chrono::seconds(15));
      // The first level 0 list reads every queue's capabilities; the service
      // remembers them until a queue's configuration changes.
      Measure(Page, 1, "level 0, first (cold)", R"({"id":"w","type":"printers_complete_list"})",
              2 + AddedQueues, 5000);
      MeasureAll(Page, std::max(1, Runs / 2), 2 + AddedQueues, 2000);
    }
    Rig.Shell("seq " + std::to_string(AddedQueues) +
              " | xargs -P 4 -I{} lpadmin -x Zelvio_Bench_{}");
  }
  return Code == 0 ? 0 : 1;
}
