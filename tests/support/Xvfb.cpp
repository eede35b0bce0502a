/*
 * Starts an Xvfb child and learns its display number through a pipe, then runs shell commands
 * against that display to find windows and save screenshots. The window helpers go through
 * RunOnDisplay, which takes the display by name, so they work with SharedXvfb or a separate TXvfb.
 */
#include "support/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace zelvio::test {

TXvfb::TXvfb() {
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) return;
  const pid_t Parent = getpid();
  const pid_t Child = fork();
  if (Child == 0) {
    // Xvfb dies with the test program, even when a time-out kills it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; the changed parent id
    // shows it.
    if (getppid() != Parent) _exit(127);
    const int Null = open("/dev/null", O_RDWR);
    dup2(Null, 0);
    dup2(Null, 1);
    dup2(Null, 2);
    // Descriptor 5 for the display number, without close-on-exec (dup2
    // onto itself would keep the flag).
    if (Pipe[1] == 5)
      fcntl(5, F_SETFD, 0);
    else
      dup2(Pipe[1], 5);
    execlp("Xvfb", "Xvfb", "-displayfd", "5", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           nullptr);
    _exit(127);
  }
  // With our copy of the write end closed, read sees the end of the pipe if Xvfb exits without a
  // number, and Name stays empty.
  close(Pipe[1]);
  if (Child < 0) {
    close(Pipe[0]);
    return;
  }
  // Kept even if no number arrives, so the destructor still stops and reaps the child.
  Pid = Child;
  // Xvfb writes the display number once it accepts clients.
  std::string Number;
  pollfd Wait{Pipe[0], POLLIN, 0};
  // Reads byte by byte up to the line break, waiting at most 10 seconds for each: "99" and a line
  // break give ":99".
  while (poll(&Wait, 1, 10000) > 0) {
    char C;
    if (read(Pipe[0], &C, 1) != 1 || C == '\n') break;
    Number += C;
  }
  close(Pipe[0]);
  if (!Number.empty()) Name = ":" + Number;
}

TXvfb::~TXvfb() {
  if (Pid > 0) {
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
}

const TXvfb& SharedXvfb() {
  static TXvfb Shared;
  return Shared;
}

// The DISPLAY prefix holds for the first command of a pipeline or list only. ExitCode is -1 when
// popen fails or the shell does not exit normally.
std::string RunOnDisplay(const std::string& Display, const std::string& Command, int* ExitCode) {
  const std::string Line = "DISPLAY=" + Display + " " + Command;
  FILE* Pipe = popen(Line.c_str(), "r");
  if (Pipe == nullptr) {
    if (ExitCode) *ExitCode = -1;
    return "";
  }
  std::string Out;
  std::array<char, 512> Buffer;
  size_t N;
  while ((N = fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0) Out.append(Buffer.data(), N);
  const int Status = pclose(Pipe);
  if (ExitCode) *ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r')) Out.pop_back();
  return Out;
}

std::vector<std::string> WaitForWindows(const std::string& Display, const std::string& Title,
                                        int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    const std::string Out =
        RunOnDisplay(Display, "xdotool search --onlyvisible --name '^" + Title + "$' 2>/dev/null");
    std::vector<std::string> Ids;
    std::istringstream Lines(Out);
    for (std::string Id; std::getline(Lines, Id);)
      if (!Id.empty()) Ids.push_back(Id);
    // Tested after the search, so even a TimeoutMs of 0 looks once.
    if (!Ids.empty() || std::chrono::steady_clock::now() >= Deadline) return Ids;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ArtifactsFolder() {
  const std::string Folder = std::string(ZELVIO_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(Folder);
  return Folder;
}

std::string SaveScreenshot(const std::string& Display, const std::string& Window,
                           const std::string& Name) {
  const std::string Path = ArtifactsFolder() + "/" + Name;
  // import's exit status decides the result; its error output is discarded.
  int Code = -1;
  RunOnDisplay(Display, "/usr/bin/import -window " + Window + " '" + Path + "' 2>/dev/null", &Code);
  return Code == 0 ? Path : "";
}

}  // namespace zelvio::test
