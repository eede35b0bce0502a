// Benchmark of request parsing: the time to parse a 16 MiB request of the
// worst shapes the bounds allow, alone and through the whole service, and
// another page's ping round trip (p50/p99/max) while one page sends such
// requests, four in flight. Target: the other page's p99 under 50 ms.
// It prints figures and asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/RequestJson.h"
#include "messaging/SubscriberManager.h"
#include "support/ServiceRig.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;

namespace {

constexpr size_t Target = size_t{16} << 20;

double Ms(std::chrono::steady_clock::duration D) {
  return std::chrono::duration<double, std::milli>(D).count();
}

// Arrays of the most elements, each a small number.
std::string ManyElements(size_t Budget) {
  const TJsonLimits L;
  std::string T = "[";
  while (T.size() + 2 * L.MaxElements + 4 < Budget) {
    T += T.size() > 1 ? ",[" : "[";
    for (size_t I = 0; I < L.MaxElements; ++I) T += I ? ",0" : "0";
    T += "]";
  }
  return T + "]";
}

// Objects of the most members, with short distinct keys: every member a
// hash table entry.
std::string ManyMembers(size_t Budget) {
  const TJsonLimits L;
  std::string Object = "{";
  for (size_t I = 0; I < L.MaxMembers; ++I)
    Object += (I ? ",\"" : "\"") + std::to_string(I) + "\":0";
  Object += "}";
  std::string T = "[";
  while (T.size() + Object.size() + 2 < Budget) {
    if (T.size() > 1) T += ",";
    T += Object;
  }
  return T + "]";
}

// The same nested as deep as allowed, over and over.
std::string DeepNesting(size_t Budget) {
  const TJsonLimits L;
  const std::string One = std::string(L.MaxDepth - 1, '[') + std::string(L.MaxDepth - 1, ']');
  std::string T = "[";
  while (T.size() + One.size() + 2 < Budget) {
    if (T.size() > 1) T += ",";
    T += One;
  }
  return T + "]";
}

// A ping whose "data" text holds Data: the envelope and the data are
// parsed, the whole message just under 16 MiB.
std::string PingWithData(const std::string& Id, const std::string& Data) {
  return nlohmann::json{{"id", Id}, {"type", "ping"}, {"data", Data}}.dump();
}

}  // namespace

int main() {
  std::printf("Parsing alone (ParseRequestJson, one thread):\n");
  struct TShape {
    const char* Name;
    std::string Text;
  };
  std::vector<TShape> Shapes = {{"arrays of 100,000 numbers", ManyElements(Target - 64)},
                                {"objects of 1,000 members", ManyMembers(Target - 64)},
                                {"nesting 255 deep, repeated", DeepNesting(Target - 64)}};
  for (auto& Shape : Shapes) {
    double Best = 1e9;
    for (int Run = 0; Run < 3; ++Run) {
      const auto Began = std::chrono::steady_clock::now();
      const auto Value = ParseRequestJson(Shape.Text);
      Best = std::min(Best, Ms(std::chrono::steady_clock::now() - Began));
    }
    std::printf("  %-28s %5.1f MiB  best of 3: %7.1f ms\n", Shape.Name,
                Shape.Text.size() / 1048576.0, Best);
  }
  // The envelope with its data text: both parsed, as the I/O thread does.
  {
    // Quotes escaped in the data text take a quarter more.
    const std::string Message = PingWithData("bench", ManyMembers(Target * 3 / 4));
    const auto Began = std::chrono::steady_clock::now();
    const auto Parsed = DecodeRequest(Message, TJsonLimits{});
    std::printf("  %-28s %5.1f MiB  %7.1f ms (%s)\n", "a ping with that as its data",
                Message.size() / 1048576.0, Ms(std::chrono::steady_clock::now() - Began),
                Parsed->DataError || Parsed->RequestError ? "refused" : "parsed");
  }

  std::printf(
      "Through the service (TLS, in process), a page sending 16 MiB requests\n"
      "(4 in flight) while another pings:\n");
  TScopedEnv NoCups("CUPS_SERVER", "/nonexistent/zelvio-bench-cups.sock");
  TServiceRig Rig;
  for (const auto& Shape :
       {std::string("objects of 1,000 members"), std::string("arrays of 100,000 numbers")}) {
    const std::string Data =
        Shape[0] == 'o' ? ManyMembers(Target * 3 / 4) : ManyElements(Target - 4096);
    TWsTestClient Heavy, Light;
    if (Heavy.Connect(Rig.Port()) != 101 || Light.Connect(Rig.Port()) != 101) {
      std::printf("  cannot connect: %s %s\n", Heavy.Error.c_str(), Light.Error.c_str());
      return 1;
    }
    Heavy.Read();
    Light.Read();
    std::atomic<bool> Done{false};
    std::vector<double> Pings;
    std::thread Pinger([&] {
      for (int N = 0; !Done; ++N) {
        const std::string Id = "p" + std::to_string(N);
        const auto Sent = std::chrono::steady_clock::now();
        Light.SendText(R"({"id":")" + Id + R"(","type":"ping"})");
        Light.Read(30s);
        Light.Read(30s);
        Pings.push_back(Ms(std::chrono::steady_clock::now() - Sent));
        std::this_thread::sleep_for(5ms);
      }
    });
    const int Requests = 16;
    const auto Began = std::chrono::steady_clock::now();
    int Sent = 0, Answered = 0;
    while (Answered < Requests) {
      while (Sent < Requests && Sent - Answered < 4)
        Heavy.SendText(PingWithData("h" + std::to_string(Sent++), Data));
      // Pong and last message.
      if (Heavy.Read(60s).Kind != TWsKind::wkText || Heavy.Read(60s).Kind != TWsKind::wkText) {
        std::printf("  the heavy page lost its connection\n");
        break;
      }
      ++Answered;
    }
    const double Total = Ms(std::chrono::steady_clock::now() - Began);
    Done = true;
    Pinger.join();
    std::sort(Pings.begin(), Pings.end());
    const auto At = [&](double Q) {
      return Pings.empty() ? 0.0 : Pings[std::min(Pings.size() - 1, size_t(Q * Pings.size()))];
    };
    std::printf(
        "  %s: %d requests of %.1f MiB in %.0f ms (%.0f ms each); other page's ping "
        "over %zu: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        Shape.c_str(), Answered, PingWithData("h0", Data).size() / 1048576.0, Total,
        Total / std::max(Answered, 1), Pings.size(), At(0.5), At(0.99),
        Pings.empty() ? 0.0 : Pings.back());
  }
  return 0;
}
