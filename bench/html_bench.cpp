// HTML documents through the whole service (in a child process, so that its
// own memory is measured alone) and a private CUPS server.
//
//   html_bench
//
// Figures, from the package sent to its document whole in CUPS (its CUPS
// job, found by name, has left "pending"):
//   - the first HTML job after the service started (Chromium starts)
//   - warm one-page receipts, 20 of them (target: median under 300 ms)
//   - pages per second of a 50-page HTML report with a table per page
//   - the service's own memory growth over all of them (Chromium's
//     processes are not the service's; target under 16 MiB)
#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CupsBenchRig.h"
#include "ServiceChild.h"
#include "support/Packages.h"
#include "support/WsTestClient.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace zelvio;
using namespace zelvio::test;
using nlohmann::json;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

json WaitFor(TWsTestClient& Page, const std::string& Id,
             const std::function<bool(const json&)>& Want, std::chrono::seconds Timeout = 120s) {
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

// Whether the office queue has a job named Title whose document is whole.
bool DocumentInCups(const std::string& Title) {
  cups_job_t* Jobs = nullptr;
  const int Count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &Jobs, "Zelvio_Office", 0, CUPS_WHICHJOBS_ALL);
  bool Found = false;
  for (int I = 0; I < Count && !Found; ++I)
    Found = Jobs[I].title != nullptr && Title == Jobs[I].title &&
            Jobs[I].state >= IPP_JSTATE_PROCESSING;
  cupsFreeJobs(Count, Jobs);
  return Found;
}
bool IsDone(const json& J) {
  return J.contains("data") && J["data"].is_object() &&
         J["data"].value("result", "") == "ClientPrintJob done";
}

std::string Whtml(const std::string& Html, const json& Options) {
  const std::string Text = Options.dump();
  return Html + Text + Le32(static_cast<int32_t>(Text.size()));
}

std::string Receipt(int N) {
  std::string Html =
      "<!DOCTYPE html><html><head><meta charset=utf-8><style>body{font:10pt sans-serif}"
      "td{padding:1mm}</style></head><body><h2>Receipt " +
      std::to_string(N) + "</h2><table>";
  for (int I = 1; I <= 12; ++I)
    Html += "<tr><td>Item " + std::to_string(I) + "</td><td>" + std::to_string(I) + "</td><td>" +
            std::to_string(I * 3) + ".00</td></tr>";
  return Html + "</table><p>Thank you</p></body></html>";
}

std::string Report(int Pages) {
  std::string Html =
      "<!DOCTYPE html><html><head><meta charset=utf-8><style>section{page-break-after:always}"
      "table{border-collapse:collapse;width:100%}td,th{border:1px solid #888;padding:2px;"
      "font:9pt serif}</style></head><body>";
  for (int P = 1; P <= Pages; ++P) {
    Html += "<section><h2>Section " + std::to_string(P) +
            "</h2><table><tr><th>#</th>"
            "<th>Name</th><th>Amount</th></tr>";
    for (int R = 1; R <= 30; ++R)
      Html += "<tr><td>" + std::to_string(R) + "</td><td>Line " + std::to_string(P * 100 + R) +
              "</td><td>" + std::to_string(R * 7 % 100) + ".50</td></tr>";
    Html += "</table></section>";
  }
  return Html + "</body></html>";
}

}  // namespace

int main() {
  bench::TCupsBenchRig Cups;  // before any thread starts
  if (!Cups.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  try {
    zelvio::bench::TServiceChild Service;
    TWsTestClient Page;
    if (Page.Connect(Service.Port) != 101) return 1;
    Page.Read();
    const json Office = {{"type", 1}, {"name", "Zelvio_Office"}, {"paper", "A4"}};
    const long Before = zelvio::bench::StatusKiB(Service.Pid, "VmRSS");
    Service.ResetPeak();
    // One job: its time from sent to the document handed to CUPS.
    int N = 0;
    const auto Job = [&](const std::string& Name, const std::string& Bytes) {
      const std::string Id = "html" + std::to_string(1000 + ++N);
      const std::string Frame =
          JobFrame(Package(MakeZip({{"1,1," + Name, Bytes}}), Office.dump()), Id);
      const auto Sent = Clock::now();
      Page.SendBinary(Frame);
      while (!DocumentInCups(Name) && Clock::now() - Sent < 60s)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const double Took = Ms(Clock::now() - Sent);
      WaitFor(Page, Id, IsDone);
      return Took;
    };
    const auto ReceiptJob = [&](int I) {
      return Job("receipt" + std::to_string(I) + ".whtml",
                 Whtml(Receipt(I), {{"paper", "Custom.80x150mm"}, {"margins", {{"top", 3}}}}));
    };
    std::printf("first HTML job after start (Chromium starts): %.0f ms\n", ReceiptJob(0));
    std::vector<double> Warm;
    for (int I = 1; I <= 20; ++I) Warm.push_back(ReceiptJob(I));
    std::sort(Warm.begin(), Warm.end());
    const double Median = Warm[Warm.size() / 2];
    std::printf(
        "warm one-page receipt (20 jobs): best %.0f ms, median %.0f ms, worst %.0f ms (target "
        "median under 300 ms: %s)\n",
        Warm.front(), Median, Warm.back(), Median < 300 ? "met" : "NOT met");
    const std::string Big = Report(50);
    double Best = 1e9;
    for (int Run = 0; Run < 3; ++Run)
      Best = std::min(Best, Job("report" + std::to_string(Run) + ".html", Big));
    std::printf("50-page HTML report (%.0f KiB): best of 3 %.0f ms, %.1f pages/s\n",
                Big.size() / 1024.0, Best, 50 * 1000 / Best);
    const long After = zelvio::bench::StatusKiB(Service.Pid, "VmRSS");
    const long Peak = zelvio::bench::StatusKiB(Service.Pid, "VmHWM");
    std::printf(
        "service memory over %d HTML jobs: resident %.1f -> %.1f MiB (growth %.1f MiB), peak "
        "growth %.1f MiB (target under 16 MiB: %s)\n",
        N, Before / 1024.0, After / 1024.0, (After - Before) / 1024.0, (Peak - Before) / 1024.0,
        Peak - Before < 16 * 1024 ? "met" : "NOT met");
  } catch (const std::exception& E) {
    std::fprintf(stderr, "html_bench: %s\n", E.what());
    return 1;
  }
  return 0;
}
