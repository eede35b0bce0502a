// Serial sessions and scanning through the whole service over TLS:
//  - serial round trip page -> device -> page through a pseudo-terminal
//    whose far end echoes each line (p50, p99 of 500 rounds);
//  - 3,000 serial sessions on one page waiting for ports that are not there:
//    the service's threads, another page's ping (p50, p99 of 100) meanwhile,
//    and the time until every session is released when the page goes;
//  - a 150 dpi A4 colour scan (SANE's test backend, colour pattern) from the
//    request to the last byte of the JPEG at the page, and the share of it
//    spent encoding (from the service's log), median of 10.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "devices/SerialLoop.h"
#include "support/Pty.h"
#include "support/SaneConfig.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;
using TClock = std::chrono::steady_clock;

namespace {

double Ms(TClock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

double Percentile(std::vector<double> V, double P) {
  std::sort(V.begin(), V.end());
  return V[std::min(V.size() - 1, static_cast<size_t>(P * V.size()))];
}

json NextFor(TWsTestClient& Page, const std::string& Id) {
  for (;;) {
    const auto M = Page.Read(30s);
    if (M.Kind == TWsKind::wkBinary) return {{"binary", M.Data.size()}};
    if (M.Kind != TWsKind::wkText) return nullptr;
    json J = json::parse(M.Data);
    if (J.value("id", "") == Id) return J;
  }
}

void SerialRoundTrip(TServiceRig& Rig) {
  TWsTestClient Page;
  if (Page.Connect(Rig.Port()) != 101) return (void)std::printf("serial: cannot connect\n");
  Page.Read();
  TPty Device;
  Rig.AllowDevice(Device.SlavePath());  // as the setting "ExtraDevicePaths" lists it
  std::atomic<bool> Stop{false};
  std::thread Echo([&] {
    while (!Stop) {
      std::string Line = Device.ReadMaster(6, 100ms);
      if (!Line.empty()) Device.WriteMaster(Line);
    }
  });
  const json Open = {{"port", Device.SlavePath()}, {"baud_rate", 115200}, {"data_bits", 0},
                     {"flow_control", 0},          {"parity", 0},         {"stop_bits", 0}};
  Page.SendText(json{{"id", "s"}, {"type", "serial"}, {"data", Open.dump()}}.dump());
  NextFor(Page, "s");  // "Open"
  std::vector<double> Rounds;
  const std::string Command =
      json{{"id", "s"}, {"type", "serial"}, {"data", json{{"data", "ping\r\n"}}.dump()}}.dump();
  for (int I = 0; I < 500; ++I) {
    const auto Began = TClock::now();
    Page.SendText(Command);
    const json Reply = NextFor(Page, "s");
    if (Reply.is_null() || Reply["data"].value("data", "") != "ping\r\n") {
      std::printf("serial: unexpected reply %s\n", Reply.dump().c_str());
      break;
    }
    Rounds.push_back(Ms(TClock::now() - Began));
  }
  Stop = true;
  Echo.join();
  if (Rounds.empty()) return (void)std::printf("serial: no round trip\n");
  std::printf("serial round trip (page -> pty -> page), %zu rounds: p50 %.2f ms, p99 %.2f ms\n",
              Rounds.size(), Percentile(Rounds, 0.5), Percentile(Rounds, 0.99));
}

size_t Threads() {
  size_t N = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator("/proc/self/task")) ++N;
  return N;
}

void ManySessions(TServiceRig& Rig) {
  constexpr int Sessions = 3000;
  TWsTestClient Page, Other;
  if (Page.Connect(Rig.Port()) != 101 || Other.Connect(Rig.Port()) != 101)
    return (void)std::printf("sessions: cannot connect\n");
  Page.Read();
  Other.Read();
  const size_t Before = Threads();
  for (int I = 0; I < Sessions; ++I) {
    const json Open = {{"port", "ttyZelvioAbsent" + std::to_string(I)},
                       {"baud_rate", 9600},
                       {"data_bits", 0},
                       {"flow_control", 0},
                       {"parity", 0},
                       {"stop_bits", 0}};
    Page.SendText(
        json{{"id", "s" + std::to_string(I)}, {"type", "serial"}, {"data", Open.dump()}}.dump());
  }
  size_t Channels = 0;
  for (int Try = 0; Try < 600 && Channels < Sessions; ++Try) {
    Rig.OnMain([&] { Channels = Rig.Devices().SerialLoop->Channels(); });
    std::this_thread::sleep_for(20ms);
  }
  const size_t During = Threads();
  std::vector<double> Pings;
  for (int I = 0; I < 100; ++I) {
    const std::string Id = "p" + std::to_string(I);
    const auto Began = TClock::now();
    Other.SendText(json{{"id", Id}, {"type", "ping"}}.dump());
    NextFor(Other, Id);
    Pings.push_back(Ms(TClock::now() - Began));
    NextFor(Other, Id);  // last
    std::this_thread::sleep_for(10ms);
  }
  const auto Began = TClock::now();
  Page.Drop();
  while (Channels > 0 && TClock::now() - Began < 30s) {
    Rig.OnMain([&] { Channels = Rig.Devices().SerialLoop->Channels(); });
    std::this_thread::sleep_for(1ms);
  }
  std::printf(
      "%d serial sessions waiting: threads %zu -> %zu, another page's ping p50 %.2f ms, p99 "
      "%.2f ms; released in %.0f ms after the page went\n",
      Sessions, Before, During, Percentile(Pings, 0.5), Percentile(Pings, 0.99),
      Ms(TClock::now() - Began));
}

void A4Scan(TServiceRig& Rig) {
  TSaneConfig Config(
      "test\n", "number_of_devices 1\nbr_x 210.0\nbr_y 297.0\ntest-picture \"Color pattern\"\n");
  TWsTestClient Page;
  if (Page.Connect(Rig.Port()) != 101) return (void)std::printf("scan: cannot connect\n");
  Page.Read();
  std::vector<double> Totals, Encodes;
  size_t Bytes = 0;
  for (int I = 0; I < 10; ++I) {
    const std::string Id = "scan" + std::to_string(I);
    const json Data = {{"scanner_name", "test:0"}, {"resolution", 150}, {"pixel_mode", 1}};
    const auto Began = TClock::now();
    Page.SendText(json{{"id", Id}, {"type", "scan_job"}, {"data", Data.dump()}}.dump());
    json M = NextFor(Page, Id);  // "Parsing OK"
    M = NextFor(Page, Id);
    if (!M.contains("binary")) return (void)std::printf("scan failed: %s\n", M.dump().c_str());
    Totals.push_back(Ms(TClock::now() - Began));
    Bytes = M["binary"].get<size_t>();
    NextFor(Page, Id);  // last
  }
  // "Scan job scanN ended: B bytes in T ms (encoding E ms)"
  const std::string Log = Rig.Log.All();
  std::regex Entry(R"(Scan job scan\d+ ended: \d+ bytes in \d+ ms \(encoding (\d+) ms\))");
  for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Entry); It != std::sregex_iterator();
       ++It)
    Encodes.push_back(std::stod((*It)[1]));
  const double Total = Percentile(Totals, 0.5);
  const double Encode = Encodes.empty() ? 0 : Percentile(Encodes, 0.5);
  std::printf(
      "150 dpi A4 colour scan to JPEG (%zu bytes), request to last byte: p50 %.1f ms, "
      "max %.1f ms; encoding p50 %.0f ms (%.0f%%)\n",
      Bytes, Total, Percentile(Totals, 1.0), Encode, Total > 0 ? 100 * Encode / Total : 0);
}

}  // namespace

int main() {
  TSaneConfig::Folder();  // before the rig moves TMPDIR
  TServiceRig Rig;
  SerialRoundTrip(Rig);
  ManySessions(Rig);
  A4Scan(Rig);
  Rig.Stop();
  return 0;
}
