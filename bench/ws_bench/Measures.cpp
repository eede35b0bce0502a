// The sections of the benchmark, each measured on a server process.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "WsBench.h"

namespace zelvio::bench {

namespace {

constexpr size_t UploadFrame = MiB;
constexpr int PingWarmup = 200;
// The stalled page: its receive buffer, its requests and the length of
// their identifiers. Long identifiers make the replies (about 8 MiB for the
// service, 4 MiB for the echo) outgrow the server's send buffer, which
// Linux lets grow up to net.ipv4.tcp_wmem's largest value (4 MiB here).
constexpr int StallReceiveBuffer = 4096;
constexpr int StallRequests = 1000;
constexpr size_t StallIdLength = 4096;
constexpr int RpsConnections = 8, RpsDepth = 16;
constexpr auto RpsWarmup = std::chrono::milliseconds(500);
constexpr auto RpsDuration = std::chrono::seconds(3);

std::string PingRequest(long N) {
  return R"({"id":")" + std::to_string(N) + R"(","type":"ping","data":"{}"})";
}

// The service answers a request with its reply and then the "last" message;
// the echo with one message.
bool Completes(bool Service, const std::string& Message) {
  return !Service || Message.find("\"last\":true") != std::string::npos;
}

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

// --- Requests per second, pipelined -----------------------------------------

// One connection that keeps RpsDepth pings in flight: a write chain and a
// read chain on a shared io_context.
struct TPipe {
  TPipe(uint16_t Port, bool Service, boost::asio::io_context& Ioc)
      : C(Port, 0, &Ioc), Service(Service) {}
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
    C.TextMode(true);
    Pump();
    Read();
  }
  void Pump() {
    if (Writing || ToSend == 0 || Failed) return;
    Writing = true;
    --ToSend;
    Out = PingRequest(Seq++);
    C.AsyncWrite(Out, [this](error_code Ec) {
      Writing = false;
      if (Ec) {
        Failed = true;
        return;
      }
      Pump();
    });
  }
  void Read() {
    C.AsyncRead([this](error_code Ec) {
      if (Ec) {
        Failed = true;
        return;
      }
      if (Completes(Service, C.Received())) {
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

}  // namespace

const std::vector<size_t> UploadSizes = {256 * MiB, 1024 * MiB};
const int PingCount = 3000;
const int IdleSockets = 1000;
const int HalfOpenHandshakes = 200;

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
    Stalled.TextMode(true);
    for (int I = 0; I < StallRequests; ++I) {
      std::string Id = "stall-" + std::to_string(I) + "-";
      Id.resize(StallIdLength, 'x');
      if (Stalled.Write(R"({"id":")" + Id + R"(","type":"about","data":"{}"})")) return;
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

void MeasureRps(TServerProcess& Server, TFigures& F) {
  boost::asio::io_context Ioc(1);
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
    P->C.Close();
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
    C.TextMode(false);
    error_code Ec;
    for (size_t Sent = 0; Sent < Bytes && !Ec; Sent += UploadFrame)
      Ec = C.WritePart(Sent + UploadFrame >= Bytes, Frame.data(), Frame.size(),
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

}  // namespace zelvio::bench
