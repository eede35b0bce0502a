// The server process and what /proc says of it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "WsBench.h"

namespace zelvio::bench {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Counts the entries of the process's task folder, one per thread. The error_code overloads keep a
// vanished process from throwing: it counts as 0.
long ThreadCount(pid_t Pid) {
  std::error_code Ec;
  long N = 0;
  for (std::filesystem::directory_iterator It("/proc/" + std::to_string(Pid) + "/task", Ec), End;
       !Ec && It != End; It.increment(Ec))
    ++N;
  return N;
}

// Port 0 lets the kernel choose; the acceptor closes on return, leaving the number for the child
// to bind.
uint16_t FreePort() {
  asio::io_context Ioc;
  tcp::acceptor A(Ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return A.local_endpoint().port();
}

}  // namespace

// Takes the number after "Key:", so "VmRSS:   5120 kB" gives 5120: stol skips the blanks and stops
// at the unit. Returns -1 if the process or the key is absent.
long StatusKiB(pid_t Pid, const std::string& Key) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind(Key + ":", 0) == 0) return std::stol(Line.substr(Key.size() + 1));
  return -1;
}

double CpuSeconds(pid_t Pid) {
  std::ifstream F("/proc/" + std::to_string(Pid) + "/stat");
  std::string Stat((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  // The name field stands in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')'.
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
  // Clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s.
  return static_cast<double>(User + System) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  const auto Secs = [](const timeval& T) { return T.tv_sec + T.tv_usec / 1e6; };
  return Secs(U.ru_utime) + Secs(U.ru_stime);
}

std::string LoadAverage() {
  std::ifstream F("/proc/loadavg");
  std::string A, B, C;
  F >> A >> B >> C;
  return A + " " + B + " " + C;
}

TServerProcess::TServerProcess(const std::string& Self, const std::string& Mode,
                               const std::string& Cpu)
    : Port(FreePort()), Service(Mode == "--serve-zelvio") {
  Pid = fork();
  if (Pid == 0) {
    const std::string P = std::to_string(Port);
    // taskset replaces itself with the server, so Pid is the server's own and the signals and
    // /proc readings reach it.
    execlp("taskset", "taskset", "-c", Cpu.c_str(), Self.c_str(), Mode.c_str(), P.c_str(), nullptr);
    // Reached only if exec fails; _exit leaves the stdio buffers copied from the parent unflushed.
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
  // A throwing constructor gets no destructor call, so the child is ended and reaped here.
  Stop();
  throw std::runtime_error("server " + Mode + " did not start");
}

std::string TServerProcess::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop; kill with -1
  // would signal every process it may.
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

long TServerProcess::SettledThreads() const {
  long Last = -1;
  int Same = 0;
  for (int I = 0; I < 50 && Same < 3; ++I) {
    const long N = ThreadCount(Pid);
    // Readings 5, 7, 7, 7, 7 end the loop at the fifth, with Same at 3.
    Same = N == Last ? Same + 1 : 0;
    Last = N;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Last;
}

}  // namespace zelvio::bench
