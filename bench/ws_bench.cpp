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
#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/MainThread.h"
#include "core/Stream.h"
#include "messaging/SubscriberManager.h"
#include "server/ServerThread.h"
#include "server/TlsContext.h"
#include "support/TestCert.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t UploadFrame = MiB;
const std::vector<size_t> UploadSizes = {256 * MiB, 1024 * MiB};
constexpr int PingWarmup = 200, PingCount = 3000;
// The stalled page: its receive buffer, its requests and the length of
// their identifiers. Long identifiers make the replies (about 8 MiB for the
// service, 4 MiB for the echo) outgrow the server's send buffer, which
// Linux lets grow up to net.ipv4.tcp_wmem's largest value (4 MiB here).
constexpr int StallReceiveBuffer = 4096;
constexpr int StallRequests = 1000;
constexpr size_t StallIdLength = 4096;
// A reply later than this counts as none: the page is stalled too.
constexpr auto ReplyTimeout = std::chrono::seconds(2);
constexpr int RpsConnections = 8, RpsDepth = 16;
constexpr auto RpsWarmup = std::chrono::milliseconds(500);
constexpr auto RpsDuration = std::chrono::seconds(3);
constexpr int IdleSockets = 1000;
constexpr int HalfOpenHandshakes = 200;

// --- Our server ---------------------------------------------------------
//
// The only place that uses the listener's API.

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
    // The real dispatcher: "ping" and "about" go through TSubscriberManager
    // and TMiscHandler as in the service; an upload without a known
    // signature is answered with one error reply once it has been received
    // whole. No greeting is sent (the service sends it, not the listener).
    auto Log = zelvio::CreateSyslogEventLog();
    Server.OnCheckOrigin = [&Log](const std::string&, zelvio::TConnection& C,
                                  zelvio::TCertificate& Cert, zelvio::TOriginDecision Decide) {
      zelvio::THandlerRegistry Registry;
      zelvio::RegisterMessagingHandlers(Registry);
      zelvio::THandlerServices Services;
      Services.EventLog = Log.get();
      C.SetClient(std::make_shared<zelvio::TSubscriberManager>(Registry, Services, C, Cert));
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
//
// One thread, asynchronous: what a lean server costs. Text messages are
// echoed; a binary message is written to a file in the temporary folder as
// our server does (the file is made when the connection is accepted and
// emptied after each message) and answered with its size. It listens on
// 127.0.0.1 only.

class TEchoSession : public std::enable_shared_from_this<TEchoSession> {
 public:
  TEchoSession(tcp::socket Socket, asio::ssl::context& Ctx)
      : Ws(std::move(Socket), Ctx),
        BufferName(zelvio::TempFolder() + zelvio::GetUniqueTempName("echo")),
        Buffer(BufferName, zelvio::TFileStream::TMode::fmCreateExclusive) {}
  ~TEchoSession() { ::unlink(BufferName.c_str()); }

  void Start() {
    Ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                    [S = shared_from_this()](error_code Ec) {
                                      if (!Ec) S->Accept();
                                    });
  }

 private:
  void Accept() {
    Ws.read_message_max((uint64_t{1} << 31) - 1);
    Ws.auto_fragment(false);
    Ws.async_accept([S = shared_from_this()](error_code Ec) {
      if (Ec) return;
      // Read space only for upgraded connections: an idle socket costs no
      // more than its TLS state.
      S->Chunk.resize(64 * 1024);
      S->Read();
    });
  }

  void Read() {
    Ws.async_read_some(asio::buffer(Chunk), [S = shared_from_this()](error_code Ec, size_t N) {
      if (Ec) return;
      S->Size += N;
      if (S->Ws.got_text())
        S->Text.append(S->Chunk.data(), N);
      else if (N > 0)
        S->Buffer.Write(S->Chunk.data(), N);
      if (!S->Ws.is_message_done()) return S->Read();
      if (S->Ws.got_text()) {
        S->Out.swap(S->Text);
      } else {
        S->Out = "{\"size\":" + std::to_string(S->Size) + "}";
        S->Buffer.Seek(0, zelvio::TSeekOrigin::soBeginning);
        S->Buffer.Truncate(0);
      }
      S->Text.clear();
      S->Size = 0;
      S->Ws.text(true);
      S->Ws.async_write(asio::buffer(S->Out), [S](error_code E, size_t) {
        if (!E) S->Read();
      });
    });
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> Ws;
  const std::string BufferName;
  zelvio::TFileStream Buffer;
  std::vector<char> Chunk;
  std::string Text, Out;
  size_t Size = 0;
};

int ServeEcho(uint16_t Port) {
  asio::io_context Ioc(1);
  auto Ctx = zelvio::CreateServerTlsContext(zelvio::test::TestServerCertStore());
  tcp::acceptor Acceptor(Ioc);
  Acceptor.open(tcp::v4());
  Acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), Port));
  Acceptor.listen(asio::socket_base::max_listen_connections);
  std::function<void()> Accept = [&] {
    Acceptor.async_accept([&](error_code Ec, tcp::socket S) {
      if (Ec) return;
      try {
        std::make_shared<TEchoSession>(std::move(S), *Ctx)->Start();
      } catch (const std::exception& E) {
        std::fprintf(stderr, "echo: %s\n", E.what());
      }
      Accept();
    });
  };
  Accept();
  asio::signal_set Signals(Ioc, SIGTERM);
  Signals.async_wait([&](error_code, int) { Ioc.stop(); });
  Ioc.run();
  return 0;
}

// --- The server process ---------------------------------------------------

long StatusKiB(pid_t Pid, const std::string& Key) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind(Key + ":", 0) == 0) return std::stol(Line.substr(Key.size() + 1));
  return -1;
}

// The process's CPU time (user + system, every thread), in seconds.
double CpuSeconds(pid_t Pid) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/stat");
  std::string Stat((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  const auto Paren = Stat.rfind(')');
  if (Paren == std::string::npos) return 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream In(Stat.substr(Paren + 2));
  std::string Field;
  unsigned long long User = 0, System = 0;
  for (int I = 3; I <= 15 && In >> Field; ++I) {
    if (I == 14) User = std::stoull(Field);
    if (I == 15) System = std::stoull(Field);
  }
  return static_cast<double>(User + System) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  const auto Secs = [](const timeval& T) { return T.tv_sec + T.tv_usec / 1e6; };
  return Secs(U.ru_utime) + Secs(U.ru_stime);
}

long ThreadCount(pid_t Pid) {
  std::error_code Ec;
  long N = 0;
  for (std::filesystem::directory_iterator It("/proc/" + std::to_string(Pid) + "/task", Ec), End;
       !Ec && It != End; It.increment(Ec))
    ++N;
  return N;
}

uint16_t FreePort() {
  asio::io_context Ioc;
  tcp::acceptor A(Ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return A.local_endpoint().port();
}

std::string LoadAverage() {
  std::ifstream F("/proc/loadavg");
  std::string A, B, C;
  F >> A >> B >> C;
  return A + " " + B + " " + C;
}

// One server, pinned with taskset, on a free port; stopped (SIGTERM, then
// SIGKILL after 5 s) when the object goes.
class TServerProcess {
 public:
  TServerProcess(const std::string& Self, const std::string& Mode, const std::string& Cpu)
      : Port(FreePort()), Service(Mode == "--serve-zelvio") {
    Pid = fork();
    if (Pid == 0) {
      const std::string P = std::to_string(Port);
      execlp("taskset", "taskset", "-c", Cpu.c_str(), Self.c_str(), Mode.c_str(), P.c_str(),
             nullptr);
      _exit(127);
    }
    // Listening once a plain TCP connection is accepted.
    for (int I = 0; I < 500; ++I) {
      asio::io_context Ioc;
      tcp::socket S(Ioc);
      error_code Ec;
      S.connect(tcp::endpoint(asio::ip::address_v4::loopback(), Port), Ec);
      if (!Ec) {
        S.close();
        // Let the probe's connection wind down before anything is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    throw std::runtime_error("server " + Mode + " did not start");
  }
  ~TServerProcess() { Stop(); }

  // Empty, or a note when the server needed SIGKILL.
  std::string Stop() {
    if (Pid <= 0) return "";
    kill(Pid, SIGTERM);
    int Status = 0;
    for (int I = 0; I < 500; ++I) {
      if (waitpid(Pid, &Status, WNOHANG) == Pid) {
        Pid = -1;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(Pid, SIGKILL);
    waitpid(Pid, &Status, 0);
    Pid = -1;
    return "did not end within 5 s of SIGTERM";
  }

  // The process's thread count once it has stayed the same for 300 ms (at
  // most 5 s).
  long SettledThreads() const {
    long Last = -1;
    int Same = 0;
    for (int I = 0; I < 50 && Same < 3; ++I) {
      const long N = ThreadCount(Pid);
      Same = N == Last ? Same + 1 : 0;
      Last = N;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Last;
  }

  pid_t Pid = -1;
  const uint16_t Port;
  const bool Service;
};

// --- The measuring client -------------------------------------------------

using TWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One WebSocket connection. Every operation has a time-out: when it passes,
// the socket is closed and the operation reports beast::error::timeout.
// Its operations run on its own io_context, or on Shared.
struct TClient {
  std::unique_ptr<asio::io_context> Own;
  asio::io_context& Ioc;
  asio::ssl::context Tls{asio::ssl::context::tls_client};
  TWs Ws{Ioc, Tls};
  beast::flat_buffer In;

  // ReceiveBuffer > 0 sets SO_RCVBUF before connecting.
  explicit TClient(uint16_t Port, int ReceiveBuffer = 0, asio::io_context* Shared = nullptr)
      : Own(Shared ? nullptr : std::make_unique<asio::io_context>(1)),
        Ioc(Shared ? *Shared : *Own) {
    auto& Socket = beast::get_lowest_layer(Ws).socket();
    Socket.open(tcp::v4());
    if (ReceiveBuffer > 0) Socket.set_option(asio::socket_base::receive_buffer_size(ReceiveBuffer));
    Socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), Port));
    Socket.set_option(tcp::no_delay(true));
    Check(Await([&](auto H) { Ws.next_layer().async_handshake(asio::ssl::stream_base::client, H); },
                std::chrono::seconds(10)),
          "TLS handshake");
    Ws.set_option(websocket::stream_base::decorator([](websocket::request_type& R) {
      R.set(beast::http::field::origin, "https://bench.example");
    }));
    Check(Await([&](auto H) { Ws.async_handshake("localhost", "/", H); }, std::chrono::seconds(10)),
          "upgrade");
    Ws.auto_fragment(false);
  }

  // Runs one asynchronous operation to its end.
  template <class Start>
  error_code Await(Start&& Begin, Clock::duration Timeout) {
    beast::get_lowest_layer(Ws).expires_after(Timeout);
    error_code Result = asio::error::would_block;
    Begin([&Result](error_code Ec, auto&&...) { Result = Ec; });
    Ioc.restart();
    Ioc.run();
    beast::get_lowest_layer(Ws).expires_never();
    return Result;
  }

  static void Check(const error_code& Ec, const char* Step) {
    if (Ec) throw std::runtime_error(std::string(Step) + ": " + Ec.message());
  }

  error_code Send(const std::string& Text) {
    Ws.text(true);
    return Await([&](auto H) { Ws.async_write(asio::buffer(Text), H); }, ReplyTimeout);
  }
  // One message, or nullopt when none came within Timeout.
  std::optional<std::string> Receive(Clock::duration Timeout = ReplyTimeout) {
    In.clear();
    if (Await([&](auto H) { Ws.async_read(In, H); }, Timeout)) return std::nullopt;
    return beast::buffers_to_string(In.data());
  }
  int NativeHandle() { return beast::get_lowest_layer(Ws).socket().native_handle(); }
};

std::string PingRequest(long N) {
  return R"({"id":")" + std::to_string(N) + R"(","type":"ping","data":"{}"})";
}

// The service answers a request with its reply and then the "last" message;
// the echo with one message.
bool Completes(bool Service, const std::string& Message) {
  return !Service || Message.find("\"last\":true") != std::string::npos;
}

// A figure; NaN with a note when there is none.
struct TValue {
  double V = NAN;
  std::string Note;
};

struct TFigures {
  TValue PingP50, PingP99, StalledP50, StalledP99, StalledAnswered;
  TValue Rps, CpuPerRequestUs, ClientCpuPerRequestUs;
  std::vector<TValue> UploadMiBs;
  TValue UploadGrowthMiB;
  TValue IdleThreads, IdleRssMiB;
  TValue SocketsThreads, SocketsRssMiB, SocketsHwmMiB;
  TValue HalfOpenThreads, HalfOpenRssMiB, HalfOpenHwmMiB;
  std::vector<std::string> Notes;
};

// --- Ping round trips, alone and beside a stalled page ---------------------

struct TPingResult {
  TValue P50, P99;
  int Answered = 0;
};

// Times Count pings after a warm-up; stops at the first one unanswered.
TPingResult Pings(TClient& C, bool Service, int Count) {
  std::vector<double> Us;
  TPingResult R;
  for (int I = 0; I < PingWarmup + Count; ++I) {
    const auto T0 = Clock::now();
    std::optional<std::string> Reply;
    if (!C.Send(PingRequest(I))) Reply = C.Receive();
    const auto T1 = Clock::now();
    if (Reply && Service && !C.Receive()) Reply.reset();
    if (!Reply) {
      R.P50.Note = R.P99.Note = "no reply in 2 s";
      break;
    }
    if (I >= PingWarmup) {
      Us.push_back(std::chrono::duration<double, std::micro>(T1 - T0).count());
      ++R.Answered;
    }
  }
  if (!Us.empty() && R.P50.Note.empty()) {
    std::sort(Us.begin(), Us.end());
    R.P50.V = Us[Us.size() / 2];
    R.P99.V = Us[Us.size() * 99 / 100];
  }
  return R;
}

void MeasurePing(TServerProcess& Server, TFigures& F) {
  TClient Page(Server.Port);
  const TPingResult Alone = Pings(Page, Server.Service, PingCount);
  F.PingP50 = Alone.P50;
  F.PingP99 = Alone.P99;

  // The stalled page: a tiny receive buffer, requests it never reads the
  // answers of. Its writes block once the server stops reading it; they
  // end when its socket is shut down below.
  TClient Stalled(Server.Port, StallReceiveBuffer);
  std::thread Writer([&Stalled] {
    Stalled.Ws.text(true);
    for (int I = 0; I < StallRequests; ++I) {
      std::string Id = "stall-" + std::to_string(I) + "-";
      Id.resize(StallIdLength, 'x');
      error_code Ec;
      Stalled.Ws.write(asio::buffer(R"({"id":")" + Id + R"(","type":"about","data":"{}"})"), Ec);
      if (Ec) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const TPingResult Beside = Pings(Page, Server.Service, PingCount);
  F.StalledP50 = Beside.P50;
  F.StalledP99 = Beside.P99;
  F.StalledAnswered.V = Beside.Answered;
  ::shutdown(Stalled.NativeHandle(), SHUT_RDWR);
  Writer.join();
}

// --- Requests per second, pipelined -----------------------------------------

// One connection that keeps RpsDepth pings in flight: a write chain and a
// read chain on a shared io_context.
struct TPipe {
  TPipe(uint16_t Port, bool Service, asio::io_context& Ioc) : C(Port, 0, &Ioc), Service(Service) {}
  TClient C;
  const bool Service;
  const bool* Stopping = nullptr;
  int InFlight = 0, ToSend = 0;
  bool Writing = false, Failed = false;
  long Seq = 0, Completed = 0;
  std::string Out;

  void Start(const bool* Stop) {
    Stopping = Stop;
    InFlight = ToSend = RpsDepth;
    C.Ws.text(true);
    Pump();
    Read();
  }
  void Pump() {
    if (Writing || ToSend == 0 || Failed) return;
    Writing = true;
    --ToSend;
    Out = PingRequest(Seq++);
    C.Ws.async_write(asio::buffer(Out), [this](error_code Ec, size_t) {
      Writing = false;
      if (Ec) {
        Failed = true;
        return;
      }
      Pump();
    });
  }
  void Read() {
    C.In.clear();
    C.Ws.async_read(C.In, [this](error_code Ec, size_t) {
      if (Ec) {
        Failed = true;
        return;
      }
      if (Completes(Service, beast::buffers_to_string(C.In.data()))) {
        ++Completed;
        --InFlight;
        if (!*Stopping) {
          ++InFlight;
          ++ToSend;
          Pump();
        }
      }
      if (InFlight > 0) Read();
    });
  }
};

void MeasureRps(TServerProcess& Server, TFigures& F) {
  asio::io_context Ioc(1);
  std::vector<std::unique_ptr<TPipe>> Pipes;
  for (int I = 0; I < RpsConnections; ++I)
    Pipes.push_back(std::make_unique<TPipe>(Server.Port, Server.Service, Ioc));
  bool Stop = false;
  for (auto& P : Pipes) P->Start(&Stop);
  const auto Total = [&] {
    long N = 0;
    for (auto& P : Pipes) N += P->Completed;
    return N;
  };
  // Every pipe's operations run here, on this thread.
  const auto RunFor = [&](Clock::duration D) {
    Ioc.restart();
    Ioc.run_for(D);
  };
  RunFor(RpsWarmup);
  const long N0 = Total();
  const double Cpu0 = CpuSeconds(Server.Pid), Own0 = OwnCpuSeconds();
  const auto T0 = Clock::now();
  RunFor(RpsDuration);
  const long N1 = Total();
  const double Cpu1 = CpuSeconds(Server.Pid), Own1 = OwnCpuSeconds();
  const auto T1 = Clock::now();
  Stop = true;
  RunFor(std::chrono::milliseconds(500));
  for (auto& P : Pipes) {
    if (P->Failed) F.Notes.push_back("a connection failed during the requests/s run");
    beast::get_lowest_layer(P->C.Ws).close();
  }
  Ioc.restart();
  Ioc.run();
  const double N = static_cast<double>(N1 - N0);
  F.Rps.V = N / std::chrono::duration<double>(T1 - T0).count();
  if (N > 0) {
    F.CpuPerRequestUs.V = (Cpu1 - Cpu0) * 1e6 / N;
    F.ClientCpuPerRequestUs.V = (Own1 - Own0) * 1e6 / N;
  }
}

// --- Uploads ----------------------------------------------------------------

void MeasureUploads(TServerProcess& Server, TFigures& F) {
  TClient C(Server.Port);
  const long Baseline = StatusKiB(Server.Pid, "VmHWM");
  std::string Frame(UploadFrame, '\0');
  for (size_t I = 0; I < Frame.size(); ++I) Frame[I] = static_cast<char>(I * 31);
  for (const size_t Bytes : UploadSizes) {
    // Both servers write what they receive to a file: each upload starts
    // with the earlier ones' dirty pages written back, so that neither pays
    // for the other's (writeback throttling otherwise decides the figure).
    ::sync();
    TValue V;
    const auto Start = Clock::now();
    C.Ws.binary(true);
    error_code Ec;
    for (size_t Sent = 0; Sent < Bytes && !Ec; Sent += UploadFrame)
      Ec = C.Await(
          [&](auto H) {
            C.Ws.async_write_some(Sent + UploadFrame >= Bytes, asio::buffer(Frame), H);
          },
          std::chrono::seconds(30));
    const auto Ack = Ec ? std::nullopt : C.Receive(std::chrono::seconds(60));
    const double Secs = std::chrono::duration<double>(Clock::now() - Start).count();
    const bool Good = Ack && (Server.Service ? Ack->find("\"type\":\"error\"") != std::string::npos
                                             : *Ack == "{\"size\":" + std::to_string(Bytes) + "}");
    if (Good)
      V.V = static_cast<double>(Bytes / MiB) / Secs;
    else
      V.Note = Ec ? "failed: " + Ec.message() : Ack ? "bad answer" : "no answer";
    F.UploadMiBs.push_back(V);
    if (!Good) break;
  }
  F.UploadGrowthMiB.V = (StatusKiB(Server.Pid, "VmHWM") - Baseline) / 1024.0;
}

// --- Threads and memory under idle sockets and half-open handshakes -------

void MeasureIdleSockets(TServerProcess& Server, TFigures& F) {
  F.IdleThreads.V = Server.SettledThreads();
  F.IdleRssMiB.V = StatusKiB(Server.Pid, "VmRSS") / 1024.0;
  std::vector<int> Sockets;
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Server.Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int I = 0; I < IdleSockets; ++I) {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    if (S < 0 || ::connect(S, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
      if (S >= 0) ::close(S);
      F.Notes.push_back("only " + std::to_string(I) + " idle sockets connected");
      break;
    }
    Sockets.push_back(S);
  }
  F.SocketsThreads.V = Server.SettledThreads();
  F.SocketsRssMiB.V = StatusKiB(Server.Pid, "VmRSS") / 1024.0;
  F.SocketsHwmMiB.V = StatusKiB(Server.Pid, "VmHWM") / 1024.0;
  for (const int S : Sockets) ::close(S);
}

// Each handshake stops after the ClientHello: the server answers and then
// waits for the client's Finished, which never comes.
void MeasureHalfOpen(TServerProcess& Server, TFigures& F) {
  SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(Ctx, SSL_VERIFY_NONE, nullptr);
  std::vector<std::pair<int, SSL*>> Open;
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Server.Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int I = 0; I < HalfOpenHandshakes; ++I) {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    if (S < 0 || ::connect(S, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
      if (S >= 0) ::close(S);
      F.Notes.push_back("only " + std::to_string(I) + " half-open handshakes started");
      break;
    }
    ::fcntl(S, F_SETFL, ::fcntl(S, F_GETFL) | O_NONBLOCK);
    SSL* Ssl = SSL_new(Ctx);
    SSL_set_fd(Ssl, S);
    SSL_set_tlsext_host_name(Ssl, "localhost");
    SSL_connect(Ssl);  // sends the ClientHello, then wants to read
    Open.emplace_back(S, Ssl);
  }
  F.HalfOpenThreads.V = Server.SettledThreads();
  F.HalfOpenRssMiB.V = StatusKiB(Server.Pid, "VmRSS") / 1024.0;
  F.HalfOpenHwmMiB.V = StatusKiB(Server.Pid, "VmHWM") / 1024.0;
  for (auto& [S, Ssl] : Open) {
    SSL_free(Ssl);
    ::close(S);
  }
  SSL_CTX_free(Ctx);
}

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
