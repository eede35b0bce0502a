// The renderer's sandbox seen from inside: a child process closes both
// stages and then tries what a hostile document's code would try. Runs as
// root too: no new privileges, seccomp and Landlock hold for root as well.
#include <fcntl.h>
#include <signal.h>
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

#include "core/RenderChannel.h"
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
// With Folder, the rule is the document's folder, as for the files of one
// print request; the CPU allowance of a further document is given too.
std::map<std::string, std::string> RunSandboxed(const std::string& Document,
                                                const std::string& Font,
                                                const std::string& Writable, bool Folder = false) {
  int Pipe[2];
  EXPECT_EQ(::pipe(Pipe), 0);
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    std::string Out;
    const auto Put = [&](const char* Name, bool Ok) {
      Out += std::string(Name) + "=" + (Ok ? "ok" : strerrorname_np(errno)) + "\n";
    };
    const int DocFd = Folder ? ::open(std::filesystem::path(Document).parent_path().c_str(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC)
                             : ::open(Document.c_str(), O_RDONLY | O_CLOEXEC);
    try {
      EnterRendererSandbox(static_cast<int>(::getppid()));
      RestrictRendererFiles({{DocFd, false}}, 256u << 20, 30, Folder);
      if (Folder) AllowRendererCpuTime(30);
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
    Put("sibling", OpenOk(Document + ".next", O_RDONLY));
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
    rlimit Cpu{};
    ::getrlimit(RLIMIT_CPU, &Cpu);
    Put("cpu_limited", Cpu.rlim_cur <= 31);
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
  // The document alone, or its folder (the files of one print request):
  // another file of the folder is readable only then, nothing is writable.
  for (const bool Folder : {false, true}) {
    SCOPED_TRACE(Folder ? "folder" : "document");
    zelvio::test::TTempDir Dir;
    const std::string Document = Dir / "job.wpdf";
    std::ofstream(Document) << "%PDF-1.4\n";
    std::ofstream(Document + ".next") << "%PDF-1.4\n";
    const auto R = RunSandboxed(Document, Font, Dir.Path(), Folder);
    ASSERT_EQ(R.count("sandbox"), 0u) << R.at("sandbox");
    const std::map<std::string, std::string> Expected = {
        {"document", "ok"},
        {"font", "ok"},
        {"sibling", Folder ? "ok" : "EACCES"},
        {"passwd", "EACCES"},
        {"write_document", "EACCES"},
        {"create", "EACCES"},
        {"inet_socket", "EPERM"},
        {"unix_socket", "EPERM"},
        {"socketpair", "EPERM"},
        {"exec", "EPERM"},
        {"fork", "EPERM"},
        {"thread", "ok"},
        {"ptrace", "EPERM"},
        {"signal_parent", "EPERM"},
        {"memory_limited", "ok"},
        {"cpu_limited", "ok"},
    };
    for (const auto& [Name, Want] : Expected) {
      ASSERT_TRUE(R.count(Name)) << Name;
      EXPECT_EQ(R.at(Name), Want) << Name;
    }
    EXPECT_FALSE(std::filesystem::exists(Dir / "made-by-renderer"));
  }
}

// The renderer dies with the process that started it, also when that
// process is killed and cannot end it; one whose channel closes while it
// waits for its job ends on its own.
TEST(SandboxTest, TheRendererEndsWithItsServiceAndWhenItsChannelCloses) {
  const std::string Program = ZELVIO_BINARY_DIR "/zelvio-renderer";
  ASSERT_TRUE(std::filesystem::exists(Program));
  const auto Alive = [](int Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    std::getline(Stat, Line);
    const auto Close = Line.rfind(')');
    return Close != std::string::npos && Line.size() > Close + 2 && Line[Close + 2] != 'Z';
  };
  const auto WaitGone = [&](int Pid) {
    for (int Try = 0; Try < 500 && Alive(Pid); ++Try)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !Alive(Pid);
  };

  // A "service" that starts a renderer, lets it settle, and is killed.
  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  const pid_t Service = ::fork();
  if (Service == 0) {
    TRendererProcess Renderer;
    std::string Error;
    if (!Renderer.Start({Program, "--parent=" + std::to_string(::getpid())}, {}, Error)) ::_exit(1);
    const int Pid = Renderer.Pid();
    (void)!::write(Pipe[1], &Pid, sizeof(Pid));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past its start-up work
    ::kill(::getpid(), SIGKILL);
  }
  ::close(Pipe[1]);
  int Renderer = 0;
  ASSERT_EQ(::read(Pipe[0], &Renderer, sizeof(Renderer)), static_cast<ssize_t>(sizeof(Renderer)));
  ::close(Pipe[0]);
  ASSERT_TRUE(Alive(Renderer));
  int Status = 0;
  ::waitpid(Service, &Status, 0);
  // Re-parented (to init or a subreaper), then ended by its death signal.
  EXPECT_TRUE(WaitGone(Renderer)) << "renderer " << Renderer << " outlived its service";

  // A waiting renderer whose channel closes (the service stopped).
  TRendererProcess Waiting;
  std::string Error;
  ASSERT_TRUE(Waiting.Start({Program, "--parent=" + std::to_string(::getpid())}, {}, Error))
      << Error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Waiting.Channel().Close();
  const TRendererExit Exit = Waiting.Reap(std::chrono::seconds(10));
  EXPECT_TRUE(Exit.Exited);
  EXPECT_EQ(Exit.ExitCode, 0);
}

}  // namespace
