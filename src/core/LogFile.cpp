#include "core/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace zelvio {

std::string DebugLogFileName() {
  const char* State = std::getenv("XDG_STATE_HOME");
  std::string Folder;
  if (State != nullptr && State[0] == '/') {
    Folder = State;
  } else {
    const char* Home = std::getenv("HOME");
    Folder = std::string(Home != nullptr ? Home : "") + "/.local/state";
  }
  return Folder + "/zelvio/zelvio.log";
}

TLogFile::TLogFile(std::unique_ptr<TEventLog> InnerLog, const std::string& FilePath)
    : Path(FilePath), Inner(std::move(InnerLog)) {
  const std::filesystem::path Folder = std::filesystem::path(Path).parent_path();
  std::error_code Ec;
  std::filesystem::create_directories(Folder, Ec);
  if (!Ec) ::chmod(Folder.c_str(), 0700);
  struct stat St {};
  if (::stat(Path.c_str(), &St) == 0 && St.st_size > MaxBytes)
    std::filesystem::rename(Path, Path + ".1", Ec);
  Fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0) Error = "The log file " + Path + " cannot be opened: " + std::strerror(errno);
}

TLogFile::~TLogFile() {
  if (Fd >= 0) ::close(Fd);
}

void TLogFile::Write(TEventType Type, const std::string& Text) {
  Inner->Write(Type, Text);
  if (Fd < 0) return;
  const auto Now = std::chrono::system_clock::now();
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Now);
  const auto Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count() % 1000;
  std::tm Local{};
  localtime_r(&Seconds, &Local);
  char Stamp[40];
  const size_t N = std::strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H:%M:%S", &Local);
  std::snprintf(Stamp + N, sizeof Stamp - N, ".%03d", static_cast<int>(Millis));
  const char* Kind = Type == TEventType::etError     ? "error"
                     : Type == TEventType::etWarning ? "warning"
                                                     : "info";
  std::string Line = std::string(Stamp) + " " + Kind + ": " + Text;
  // One entry, one line.
  for (char& C : Line)
    if (C == '\n' || C == '\r') C = ' ';
  Line += '\n';
  std::lock_guard Guard(Lock);
  (void)!::write(Fd, Line.data(), Line.size());
}

}  // namespace zelvio
