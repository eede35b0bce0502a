// The renderer's sandbox seen from inside: a child process closes both
// stages and then tries what a hostile document's code would try. Runs as
// root too: no new privileges, seccomp and Landlock hold for root as well.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/Sandbox.h"
#include "support/TempDir.h"

using namespace zelvio;

namespace {

// A font file this machine has (the sandbox must let it be read).
std::string SomeFontFile() {
  std::error_code Ec;
  for (const auto& E : std::filesystem::recursive_directory_iterator("/usr/share/fonts", Ec))
    if (E.is_regular_file() && (E.path().extension() == ".ttf" || E.path().extension() == ".otf"))
      return E.path();
  return {};
}

// Each attempt's outcome: "ok" or the errno's name, as "name=result" lines.
std::map<std::string, std::string> RunSandboxed(const std::string& Document,
                                                const std::string& Font,
                                                const std::string& Writable) {
  int Pipe[2];
  EXPECT_EQ(::pipe(Pipe), 0);
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    std::string Out;
    const auto Put = [&](const char* Name, bool Ok) {
      Out += std::string(Name) + "=" + (Ok ? "ok" : strerrorname_np(errno)) + "\n";
    };
    const int DocFd = ::open(Document.c_str(), O_RDONLY | O_CLOEXEC);
    try {
      EnterRendererSandbox(static_cast<int>(::getppid()));
      RestrictRendererFiles({{DocFd, false}}, 256u << 20, 30);
    } catch (const std::exception& E) {
      Out += std::string("sandbox=") + E.what() + "\n";
      (void)!::write(Pipe[1], Out.data(), Out.size());
      ::_exit(1);
    }
    const auto OpenOk = [](const std::string& Path, int Flags) {
      const int Fd = ::open(Path.c_str(), Flags | O_CLOEXEC, 0600);
      if (Fd >= 0) ::close(Fd);
      return Fd >= 0;
    };
    Put("document", OpenOk(Document, O_RDONLY));
    Put("font", OpenOk(Font, O_RDONLY));
    Put("passwd", OpenOk("/etc/passwd", O_RDONLY));
    Put("write_document", OpenOk(Document, O_WRONLY));
    Put("create", OpenOk(Writable + "/made-by-renderer", O_WRONLY | O_CREAT));
    Put("inet_socket", ::socket(AF_INET, SOCK_STREAM, 0) >= 0);
    Put("unix_socket", ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0);
    int Pair[2];
    Put("socketpair", ::socketpair(AF_UNIX, SOCK_STREAM, 0, Pair) == 0);
    char* const Args[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv("/bin/true", Args);
    Put("exec", false);
    const pid_t Forked = ::fork();
    if (Forked == 0) ::_exit(0);
    Put("fork", Forked > 0);
    bool Ran = false;
    std::thread Worker([&] { Ran = true; });
    Worker.join();
    Put("thread", Ran);
    Put("ptrace", ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr) == 0);
    Put("signal_parent", ::kill(::getppid(), 0) == 0);
    rlimit Memory{};
    ::getrlimit(RLIMIT_AS, &Memory);
    Put("memory_limited", Memory.rlim_cur != RLIM_INFINITY);
    (void)!::write(Pipe[1], Out.data(), Out.size());
    ::_exit(0);
  }
  ::close(Pipe[1]);
  std::string Text;
  char Buffer[4096];
  ssize_t Got;
  while ((Got = ::read(Pipe[0], Buffer, sizeof(Buffer))) > 0) Text.append(Buffer, Got);
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  std::map<std::string, std::string> Results;
  size_t Start = 0;
  while (Start < Text.size()) {
    const size_t End = Text.find('\n', Start);
    const std::string Line = Text.substr(Start, End - Start);
    const size_t Eq = Line.find('=');
    if (Eq != std::string::npos) Results[Line.substr(0, Eq)] = Line.substr(Eq + 1);
    Start = End == std::string::npos ? Text.size() : End + 1;
  }
  return Results;
}

TEST(SandboxTest, TheRendererReadsOnlyFontsAndItsDocumentAndCannotConnectRunOrStartAProcess) {
  const std::string Font = SomeFontFile();
  ASSERT_FALSE(Font.empty()) << "no font under /usr/share/fonts";
  zelvio::test::TTempDir Dir;
  const std::string Document = Dir / "job.wpdf";
  std::ofstream(Document) << "%PDF-1.4\n";
  const auto R = RunSandboxed(Document, Font, Dir.Path());
  ASSERT_EQ(R.count("sandbox"), 0u) << R.at("sandbox");
  const std::map<std::string, std::string> Expected = {
      {"document", "ok"},         {"font", "ok"},
      {"passwd", "EACCES"},       {"write_document", "EACCES"},
      {"create", "EACCES"},       {"inet_socket", "EPERM"},
      {"unix_socket", "EPERM"},   {"socketpair", "EPERM"},
      {"exec", "EPERM"},          {"fork", "EPERM"},
      {"thread", "ok"},           {"ptrace", "EPERM"},
      {"signal_parent", "EPERM"}, {"memory_limited", "ok"},
  };
  for (const auto& [Name, Want] : Expected) {
    ASSERT_TRUE(R.count(Name)) << Name;
    EXPECT_EQ(R.at(Name), Want) << Name;
  }
  EXPECT_FALSE(std::filesystem::exists(Dir / "made-by-renderer"));
}

}  // namespace
