// Benchmark of the secure WebSocket server against a bare Beast TLS
// WebSocket echo server with the same TLS settings.
//
//   ws_bench [--server-cpu N]      runs both servers (pinned with taskset)
//                                  and measures them; prints each figure and
//                                  its ratio to the bare echo server
//   ws_bench --serve-zelvio PORT   our listener on a GLib main loop
//   ws_bench --serve-echo PORT     the bare echo server
//
// Figures: ping round trip p50/p99 over one connection; requests per second
// with 8 connections; upload throughput of one 256 MiB binary message; the
// server's peak memory (VmHWM) and its growth over the idle baseline.
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/MainThread.h"
#include "core/EventLog.h"
#include "messaging/SubscriberManager.h"
#include "server/ServerThread.h"
#include "server/TlsContext.h"
#include "support/TestCert.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t UploadBytes = size_t{256} << 20;
constexpr size_t UploadFrame = size_t{1} << 20;
constexpr int PingWarmup = 200, PingCount = 3000;
constexpr int RpsConnections = 8;
constexpr auto RpsDuration = std::chrono::seconds(3);

// --- Our server ---------------------------------------------------------

int ServeZelvio(uint16_t Port) {
  GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
  zelvio::TMainThread Main;
  zelvio::SetMainThread(&Main);
  {
    zelvio::THTTPSServerListeningThread Server(Port, Main);
    Server.CertStore = zelvio::test::TestServerCertStore();
    Server.OnServerError = [](const std::string& E) {
      std::fprintf(stderr, "server error: %s\n", E.c_str());
    };
    // The real dispatcher: "ping" goes through TSubscriberManager and
    // TMiscHandler as in the service; an upload without a known signature
    // is answered with one error reply once it has been received whole.
    auto Log = zelvio::CreateSyslogEventLog();
    Server.OnCheckOrigin = [&Log](const std::string&, zelvio::TConnection& C,
                                  zelvio::TCertificate& Cert, zelvio::TOriginDecision Decide) {
      C.SetClient(std::make_shared<zelvio::TSubscriberManager>(nullptr, *Log, C, Cert));
      Decide(true);
    };
    Server.Start();
    g_unix_signal_add(
        SIGTERM,
        [](gpointer L) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(L));
          return G_SOURCE_REMOVE;
        },
        Loop);
    g_main_loop_run(Loop);
    Main.Cancel();
  }
  zelvio::SetMainThread(nullptr);
  g_main_loop_unref(Loop);
  return 0;
}

// --- The bare echo server -----------------------------------------------

class TEchoSession : public std::enable_shared_from_this<TEchoSession> {
 public:
  TEchoSession(tcp::socket Socket, asio::ssl::context& Ctx) : Ws(std::move(Socket), Ctx) {}
  void Start() {
    Ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                    [S = shared_from_this()](beast::error_code Ec) {
                                      if (Ec) return;
                                      S->Ws.read_message_max((uint64_t{1} << 31) - 1);
                                      S->Ws.auto_fragment(false);
                                      S->Ws.async_accept([S](beast::error_code E) {
                                        if (!E) S->Read();
                                      });
                                    });
  }

 private:
  void Read() {
    Ws.async_read_some(
        asio::buffer(Chunk), [S = shared_from_this()](beast::error_code Ec, size_t N) {
          if (Ec) return;
          S->Size += N;
          if (S->Ws.got_text()) S->Text.append(S->Chunk.data(), N);
          if (!S->Ws.is_message_done()) return S->Read();
          // Text is echoed; a binary message (read and dropped) gets its size.
          S->Out = S->Ws.got_text() ? S->Text : "{\"size\":" + std::to_string(S->Size) + "}";
          S->Text.clear();
          S->Size = 0;
          S->Ws.text(true);
          S->Ws.async_write(asio::buffer(S->Out), [S](beast::error_code E, size_t) {
            if (!E) S->Read();
          });
        });
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> Ws;
  std::vector<char> Chunk = std::vector<char>(64 * 1024);
  std::string Text, Out;
  size_t Size = 0;
};

int ServeEcho(uint16_t Port) {
  asio::io_context Ioc(1);
  auto Ctx = zelvio::CreateServerTlsContext(zelvio::test::TestServerCertStore());
  tcp::acceptor Acceptor(Ioc);
  Acceptor.open(tcp::v4());
  Acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), Port));
  Acceptor.listen(asio::socket_base::max_listen_connections);
  std::function<void()> Accept = [&] {
    Acceptor.async_accept([&](beast::error_code Ec, tcp::socket S) {
      if (Ec) return;
      std::make_shared<TEchoSession>(std::move(S), *Ctx)->Start();
      Accept();
    });
  };
  Accept();
  asio::signal_set Signals(Ioc, SIGTERM);
  Signals.async_wait([&](beast::error_code, int) { Ioc.stop(); });
  Ioc.run();
  return 0;
}

// --- The measuring client -------------------------------------------------

struct TClient {
  asio::io_context Ioc;
  asio::ssl::context Tls{asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> Ws{Ioc, Tls};
  beast::flat_buffer In;

  explicit TClient(uint16_t Port) {
    beast::get_lowest_layer(Ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), Port));
    Ws.next_layer().handshake(asio::ssl::stream_base::client);
    Ws.set_option(websocket::stream_base::decorator([](websocket::request_type& R) {
      R.set(beast::http::field::origin, "https://bench.example");
    }));
    Ws.handshake("localhost", "/");
    Ws.auto_fragment(false);
  }
  std::string Request(const std::string& Text) {
    Ws.text(true);
    Ws.write(asio::buffer(Text));
    In.clear();
    Ws.read(In);
    return beast::buffers_to_string(In.data());
  }
  // Reads and drops Count further messages (the service's "last" message).
  void Drain(int Count) {
    for (int I = 0; I < Count; ++I) {
      In.clear();
      Ws.read(In);
    }
  }
};

long StatusKiB(pid_t Pid, const std::string& Key) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind(Key + ":", 0) == 0) return std::stol(Line.substr(Key.size() + 1));
  return -1;
}

uint16_t FreePort() {
  asio::io_context Ioc;
  tcp::acceptor A(Ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return A.local_endpoint().port();
}

struct TFigures {
  double PingP50Us = 0, PingP99Us = 0, Rps = 0, UploadMiBs = 0;
  long HwmKiB = 0, GrowthKiB = 0;
};

TFigures Measure(const std::string& Self, const std::string& Mode, const std::string& ServerCpu) {
  const uint16_t Port = FreePort();
  const pid_t Pid = fork();
  if (Pid == 0) {
    const std::string P = std::to_string(Port);
    execlp("taskset", "taskset", "-c", ServerCpu.c_str(), Self.c_str(), Mode.c_str(), P.c_str(),
           nullptr);
    _exit(127);
  }
  std::unique_ptr<TClient> Client;
  for (int I = 0; I < 500 && !Client; ++I) {
    try {
      Client = std::make_unique<TClient>(Port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!Client) throw std::runtime_error("server " + Mode + " did not start");
  // The service answers a request with its reply and then the "last"
  // message; the echo answers with one message.
  const bool Service = Mode == "--serve-zelvio";
  const int Trailing = Service ? 1 : 0;
  TFigures F;

  // Upload of one 256 MiB message in 1 MiB frames, in a fresh process.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long Baseline = StatusKiB(Pid, "VmHWM");
  {
    std::string Frame(UploadFrame, '\0');
    for (size_t I = 0; I < Frame.size(); ++I) Frame[I] = static_cast<char>(I * 31);
    const auto Start = Clock::now();
    Client->Ws.binary(true);
    for (size_t Sent = 0; Sent < UploadBytes; Sent += UploadFrame)
      Client->Ws.write_some(Sent + UploadFrame >= UploadBytes, asio::buffer(Frame));
    Client->In.clear();
    Client->Ws.read(Client->In);
    const double Secs = std::chrono::duration<double>(Clock::now() - Start).count();
    F.UploadMiBs = (UploadBytes >> 20) / Secs;
    const std::string Ack = beast::buffers_to_string(Client->In.data());
    const bool Good = Service ? Ack.find("\"type\":\"error\"") != std::string::npos
                              : Ack == "{\"size\":" + std::to_string(UploadBytes) + "}";
    if (!Good) throw std::runtime_error("bad ack: " + Ack);
  }
  F.HwmKiB = StatusKiB(Pid, "VmHWM");
  F.GrowthKiB = F.HwmKiB - Baseline;

  // Ping round trips over one connection.
  {
    std::vector<double> Us;
    for (int I = 0; I < PingWarmup + PingCount; ++I) {
      const std::string Req = R"({"id":")" + std::to_string(I) + R"(","type":"ping","data":"{}"})";
      const auto T0 = Clock::now();
      const std::string Reply = Client->Request(Req);
      const auto T1 = Clock::now();
      if (Reply.empty()) throw std::runtime_error("empty reply");
      Client->Drain(Trailing);
      if (I >= PingWarmup) Us.push_back(std::chrono::duration<double, std::micro>(T1 - T0).count());
    }
    std::sort(Us.begin(), Us.end());
    F.PingP50Us = Us[Us.size() / 2];
    F.PingP99Us = Us[Us.size() * 99 / 100];
  }

  // Requests per second with 8 connections, one client thread each.
  {
    std::vector<std::unique_ptr<TClient>> Clients;
    for (int I = 0; I < RpsConnections; ++I) Clients.push_back(std::make_unique<TClient>(Port));
    std::atomic<long> Done{0};
    const auto End = Clock::now() + RpsDuration;
    const auto Start = Clock::now();
    std::vector<std::thread> Threads;
    for (auto& C : Clients)
      Threads.emplace_back([&, Cl = C.get()] {
        long N = 0;
        while (Clock::now() < End) {
          Cl->Request(R"({"id":")" + std::to_string(N) + R"(","type":"ping","data":"{}"})");
          Cl->Drain(Trailing);
          ++N;
        }
        Done += N;
      });
    for (auto& T : Threads) T.join();
    F.Rps = Done / std::chrono::duration<double>(Clock::now() - Start).count();
  }

  Client.reset();
  kill(Pid, SIGTERM);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return F;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  if (Args.size() == 2 && Args[0] == "--serve-zelvio")
    return ServeZelvio(static_cast<uint16_t>(std::stoi(Args[1])));
  if (Args.size() == 2 && Args[0] == "--serve-echo")
    return ServeEcho(static_cast<uint16_t>(std::stoi(Args[1])));
  std::string ServerCpu = "0";
  if (Args.size() == 2 && Args[0] == "--server-cpu") ServerCpu = Args[1];

  std::string Self(4096, '\0');
  Self.resize(static_cast<size_t>(
      std::max<ssize_t>(0, readlink("/proc/self/exe", Self.data(), Self.size()))));
  signal(SIGPIPE, SIG_IGN);

  const TFigures Echo = Measure(Self, "--serve-echo", ServerCpu);
  const TFigures Ours = Measure(Self, "--serve-zelvio", ServerCpu);

  std::printf("%-34s %12s %12s %8s\n", "figure", "zelvio", "bare echo", "ratio");
  const auto Row = [](const char* Name, double A, double B) {
    std::printf("%-34s %12.1f %12.1f %8.2f\n", Name, A, B, B != 0 ? A / B : 0.0);
  };
  Row("ping round trip p50 (us)", Ours.PingP50Us, Echo.PingP50Us);
  Row("ping round trip p99 (us)", Ours.PingP99Us, Echo.PingP99Us);
  Row("requests/s, 8 connections", Ours.Rps, Echo.Rps);
  Row("upload 256 MiB (MiB/s)", Ours.UploadMiBs, Echo.UploadMiBs);
  Row("server peak memory VmHWM (MiB)", Ours.HwmKiB / 1024.0, Echo.HwmKiB / 1024.0);
  Row("peak growth during upload (MiB)", Ours.GrowthKiB / 1024.0, Echo.GrowthKiB / 1024.0);
  const bool PingOk = Ours.PingP50Us <= 1.5 * Echo.PingP50Us;
  const bool MemOk = Ours.GrowthKiB < 32 * 1024;
  std::printf("target ping p50 <= 1.5x bare echo: %s\n", PingOk ? "met" : "NOT met");
  std::printf("target peak growth < 32 MiB while receiving 256 MiB: %s\n",
              MemOk ? "met" : "NOT met");
  return 0;
}
