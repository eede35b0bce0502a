// Start-up cost of the certificates with an existing vault: opening the
// vault plus issuing a new server certificate (2048-bit key), and, when the
// program serves, the time from starting the process to its port accepting.
// Works in a temporary HOME; the machine's trust stores are not touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "certs/TrustInstall.h"
#include "certs/Vault.h"
#include "core/Elevation.h"
#include "core/Settings.h"

using namespace zelvio;
using Clock = std::chrono::steady_clock;

namespace {

// Times two things in one temporary home: repeated calls of PrepareServerCertStore in this
// process, then repeated starts of the built program. The first call makes the vault that the
// later calls and the started programs rely on, so the order of the phases matters. Each phase
// collects milliseconds in the same vector, which is cleared in between, and Report summarises
// them.
double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty.
// With an even count the median is the upper middle value: of 10 times, the sixth smallest.
void Report(const char* What, std::vector<double> Times) {
  std::sort(Times.begin(), Times.end());
  std::printf("%-44s median %7.1f ms  min %7.1f  max %7.1f  (n=%zu)\n", What,
              Times[Times.size() / 2], Times.front(), Times.back(), Times.size());
}

// One connection attempt over loopback, closed at once; a refused connection just means not yet,
// and the caller polls again.
bool Accepts(int Port) {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(static_cast<uint16_t>(Port));
  const bool Ok = connect(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0;
  close(S);
  return Ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which is raised to 1, so the first Report has a time to
  // show.
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // A writable array, because mkdtemp replaces the X's in place.
  char Pattern[] = "/tmp/zelvio-bench-XXXXXX";
  const std::string Dir = mkdtemp(Pattern);
  setenv("HOME", Dir.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  setenv("ZELVIO_TRUST_ROOT", (Dir + "/root").c_str(), 1);
  InitConfig();
  SetConfigString("VaultFileName", Dir + "/vault.db");

  auto T0 = Clock::now();
  PrepareServerCertStore(
      ReadVaultSettings(&Settings()));  // makes the vault (4096-bit CA) and installs it
  std::printf("%-44s %7.1f ms\n", "first start: new CA, vault and trust", Ms(Clock::now() - T0));

  std::vector<double> Times;
  for (int I = 0; I < Runs; ++I) {
    T0 = Clock::now();
    PrepareServerCertStore(ReadVaultSettings(&Settings()));
    Times.push_back(Ms(Clock::now() - T0));
  }
  Report("OpenVault + new server certificate", Times);

  // The program itself, when it serves on ZELVIO_PORT.
  const std::string Program =
      std::filesystem::path(RunningExecutable()).parent_path().parent_path() / "zelvio";
  Times.clear();
  for (int I = 0; I < Runs; ++I) {
    // Stays within 24000 to 24999 and moves on with each run: process id 12345 gives 24345, then
    // 24346.
    const int Port = 24000 + (getpid() + I) % 1000;
    const std::string PortText = "ZELVIO_PORT=" + std::to_string(Port);
    std::vector<std::string> EnvText;
    for (char** E = environ; *E != nullptr; ++E)
      if (std::strncmp(*E, "DISPLAY=", 8) != 0 && std::strncmp(*E, "WAYLAND_DISPLAY=", 16) != 0)
        EnvText.emplace_back(*E);
    EnvText.push_back(PortText);
    std::vector<char*> Env;
    // These pointers refer into EnvText, which must stay unchanged until the spawn.
    for (auto& E : EnvText) Env.push_back(E.data());
    Env.push_back(nullptr);
    char* Args[] = {const_cast<char*>(Program.c_str()), nullptr};
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t Pid = -1;
    T0 = Clock::now();
    if (posix_spawn(&Pid, Args[0], &Actions, nullptr, Args, Env.data()) != 0) break;
    posix_spawn_file_actions_destroy(&Actions);
    bool Listening = false;
    int Status = 0;
    while (Clock::now() - T0 < std::chrono::seconds(20)) {
      if ((Listening = Accepts(Port))) break;
      if (waitpid(Pid, &Status, WNOHANG) == Pid) {
        // waitpid has already reaped the child; -1 keeps the kill below from being sent.
        Pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the program is stopped, so its shutdown is not counted.
    const double Elapsed = Ms(Clock::now() - T0);
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, &Status, 0);
    }
    if (!Listening) {
      std::printf("%-44s the program does not listen yet\n", "process start to listening");
      // One run without a listener discards the earlier times too, so no summary follows.
      Times.clear();
      break;
    }
    Times.push_back(Elapsed);
  }
  if (!Times.empty()) Report("process start to listening (existing vault)", Times);
  std::filesystem::remove_all(Dir);
}
