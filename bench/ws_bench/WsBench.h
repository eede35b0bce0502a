#pragma once
// The WebSocket benchmark's parts (ws_bench, see Main.cpp): the two
// servers, the server process and its readings, the measuring client and
// the figures. The Beast templates of each stream are instantiated in units
// of their own, a few steps each (the echo server's in EchoServer.cpp and
// EchoSession.cpp, the client's in Client.cpp, ClientRead.cpp and
// ClientWrite.cpp), so that no unit is heavy to compile.
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvio::bench {

using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A reply later than this counts as none: the page is stalled too.
inline constexpr auto ReplyTimeout = std::chrono::seconds(2);

// --- The servers (each run by the program in a process of its own) ------

// Our listener with the real dispatcher on a GLib main loop.
int ServeZelvio(uint16_t Port);
// The bare Beast TLS WebSocket echo server.
int ServeEcho(uint16_t Port);

// --- The server process and what /proc says of it -----------------------

long StatusKiB(pid_t Pid, const std::string& Key);
// The process's CPU time (user + system, every thread), in seconds.
double CpuSeconds(pid_t Pid);
double OwnCpuSeconds();
std::string LoadAverage();

// One server, pinned with taskset, on a free port; stopped (SIGTERM, then
// SIGKILL after 5 s) when the object goes.
class TServerProcess {
 public:
  TServerProcess(const std::string& Self, const std::string& Mode, const std::string& Cpu);
  ~TServerProcess() { Stop(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Empty, or a note when the server needed SIGKILL.
  std::string Stop();
  // The process's thread count once it has stayed the same for 300 ms (at
  // most 5 s).
  long SettledThreads() const;

  pid_t Pid = -1;
  const uint16_t Port;
  const bool Service;
};

// --- The measuring client -------------------------------------------------

// One TLS WebSocket connection. Every awaited operation has a time-out:
// when it passes, the socket is closed and the operation reports
// beast::error::timeout. Its operations run on its own io_context, or on
// Shared.
class TClient {
 public:
  // ReceiveBuffer > 0 sets SO_RCVBUF before connecting.
  explicit TClient(uint16_t Port, int ReceiveBuffer = 0, boost::asio::io_context* Shared = nullptr);
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // The kind of the messages written next.
  void TextMode(bool Text);
  // One text message, awaited.
  error_code Send(const std::string& Text);
  // One message, or nullopt when none came within Timeout.
  std::optional<std::string> Receive(Clock::duration Timeout = ReplyTimeout);
  // One message written without a time-out (blocks while the server does
  // not read), in the current kind.
  error_code Write(const std::string& Message);
  // A part of a message in the current kind, Last ending it, awaited.
  error_code WritePart(bool Last, const void* Bytes, size_t Size, Clock::duration Timeout);

  // Started on the io_context, run by its caller: a whole message in the
  // current kind (Message lives until Done), and the next message read
  // (Received() then has it).
  void AsyncWrite(const std::string& Message, std::function<void(error_code)> Done);
  void AsyncRead(std::function<void(error_code)> Done);
  std::string Received() const;

  void Close();
  int NativeHandle();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// --- The figures ------------------------------------------------------------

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

// What the sections measure (Measures.cpp).
extern const std::vector<size_t> UploadSizes;
extern const int PingCount;
extern const int IdleSockets;
extern const int HalfOpenHandshakes;
inline constexpr size_t MiB = size_t{1} << 20;

void MeasurePing(TServerProcess& Server, TFigures& F);
void MeasureRps(TServerProcess& Server, TFigures& F);
void MeasureUploads(TServerProcess& Server, TFigures& F);
void MeasureIdleSockets(TServerProcess& Server, TFigures& F);
void MeasureHalfOpen(TServerProcess& Server, TFigures& F);

}  // namespace zelvio::bench
