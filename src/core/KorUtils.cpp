#include "core/KorUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "Version.h"

namespace zelvio {

namespace {

// A variable that is set but empty counts as unset, so an empty TMPDIR still gives /tmp.
std::string EnvOr(const char* Name, const std::string& Fallback) {
  const char* Value = std::getenv(Name);
  return (Value != nullptr && *Value != '\0') ? std::string(Value) : Fallback;
}

std::string WithSlash(std::string Path) {
  if (Path.empty() || Path.back() != '/') Path += '/';
  return Path;
}

}  // namespace

std::string VersionText() {
  static const std::regex Four(R"(\d+\.\d+\.\d+\.\d+)");
  const std::string Stamp = ZELVIO_VERSION_TEXT;
  return std::regex_match(Stamp, Four) ? Stamp : "0.0.0.0";
}

std::string SystemTempFolder() { return WithSlash(EnvOr("TMPDIR", "/tmp")); }

namespace {

// Whether Folder is a folder (not a link) of this user with no rights for
// anybody else; Why says what is wrong when not.
bool PrivateFolder(const std::string& Folder, std::string& Why) {
  struct stat St {};
  if (lstat(Folder.c_str(), &St) != 0) {
    Why = "Unable to use directory \"" + Folder + "\": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(St.st_mode) || St.st_uid != geteuid() || (St.st_mode & 077) != 0) {
    Why =
        "Refusing the temporary folder \"" + Folder + "\": it is not a private folder of this user";
    return false;
  }
  return true;
}

}  // namespace

std::string TempFolder() {
  std::string Why;
  // The session's runtime folder is private by construction (pam_systemd
  // makes it for this user alone); "zelvio" inside it is ours to make.
  const std::string Runtime = EnvOr("XDG_RUNTIME_DIR", "");
  if (!Runtime.empty() && Runtime.front() == '/' && PrivateFolder(Runtime, Why)) {
    const std::string Folder = WithSlash(Runtime) + "zelvio";
    // mkdir never follows a symbolic link and fails on any existing name;
    // what exists is then checked without following links either.
    if (mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("Unable to create directory \"" + Folder +
                               "\": " + std::strerror(errno));
    if (!PrivateFolder(Folder, Why)) throw std::runtime_error(Why);
    return Folder + "/";
  }
  // Otherwise a folder of a name nobody can guess, made once per temporary
  // folder and process, and made again when it has gone.
  static std::mutex Lock;
  static std::map<std::string, std::string> Made;
  const std::string Base = SystemTempFolder();
  std::lock_guard Guard(Lock);
  std::string& Folder = Made[Base];
  if (!Folder.empty() && PrivateFolder(Folder, Why)) return Folder + "/";
  std::string Pattern = Base + "zelvio-" + std::to_string(geteuid()) + "-XXXXXX";
  if (mkdtemp(Pattern.data()) == nullptr) {
    Folder.clear();
    throw std::runtime_error("Unable to create a private folder in \"" + Base +
                             "\": " + std::strerror(errno));
  }
  if (!PrivateFolder(Pattern, Why)) throw std::runtime_error(Why);
  // Held for the life of the process: another service of this user (on
  // another port) starting up tells a live folder from a killed run's by it.
  const int Held = ::open(Pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Held >= 0 && ::flock(Held, LOCK_EX | LOCK_NB) != 0) ::close(Held);
  Folder = Pattern;
  return Folder + "/";
}

std::string GetUniqueTempName(const std::string& Prefix) {
  const std::string Base = Prefix.empty() ? "tmpfile" : Prefix;
  const std::string Folder = TempFolder();
  for (unsigned long N = 1;; ++N) {
    std::string Name = Base + std::to_string(N);
    struct stat St {};
    // lstat counts a dangling link as taken, where stat would report it missing. Nothing is
    // created here, so a name stays available to other calls until the caller uses it.
    if (lstat((Folder + Name).c_str(), &St) != 0) return Name;
  }
}

void CleanTempFolder() {
  namespace fs = std::filesystem;
  // A leftover's name: the prefix followed by decimal digits only.
  const auto Numbered = [](const std::string& Name, const std::string& Prefix) {
    return Name.size() > Prefix.size() && Name.compare(0, Prefix.size(), Prefix) == 0 &&
           Name.find_first_not_of("0123456789", Prefix.size()) == std::string::npos;
  };
  try {
    std::error_code Ec;
    const std::string Current = TempFolder();
    // The folders of earlier runs (made by mkdtemp, this user's own and
    // private) whose process has gone: a live service (another port's)
    // holds a lock on its folder.
    const std::string Earlier = "zelvio-" + std::to_string(geteuid()) + "-";
    for (const auto& Entry : fs::directory_iterator(SystemTempFolder(), Ec)) {
      const std::string Name = Entry.path().filename().string();
      std::string Why;
      if (Name.size() != Earlier.size() + 6 || Name.compare(0, Earlier.size(), Earlier) != 0 ||
          Entry.path().string() + "/" == Current || !PrivateFolder(Entry.path().string(), Why))
        continue;
      const int Fd = ::open(Entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (Fd < 0) continue;
      if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(Entry.path(), Ec);
      ::close(Fd);
    }
    for (const auto& Entry : fs::directory_iterator(Current, Ec)) {
      const std::string Name = Entry.path().filename().string();
      const auto Kind = Entry.symlink_status(Ec).type();
      if ((Kind == fs::file_type::regular && Numbered(Name, "tmpfile")) ||
          (Kind == fs::file_type::directory && (Numbered(Name, "pfg") || Numbered(Name, "office"))))
        fs::remove_all(Entry.path(), Ec);
    }
  } catch (const std::exception&) {
    // Nothing to clean in a folder we may not use.
  }
}

unsigned long RaiseOpenFilesLimit() {
  struct rlimit Limit {};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return 0;
  if (Limit.rlim_cur < Limit.rlim_max) {
    struct rlimit Raised = Limit;
    Raised.rlim_cur = Limit.rlim_max;
    // A process may raise its soft limit up to the hard one without privileges. If the call fails,
    // Limit still holds the old values and those are returned.
    if (setrlimit(RLIMIT_NOFILE, &Raised) == 0) Limit = Raised;
  }
  return static_cast<unsigned long>(Limit.rlim_cur);
}

std::string GetConfigFolder() { return WithSlash(EnvOr("HOME", "/")) + ".korvane/zelv/"; }

std::string GetDataFolder() {
  const std::string Base = EnvOr("XDG_DATA_HOME", WithSlash(EnvOr("HOME", "/")) + ".local/share");
  return WithSlash(Base) + ".korvane/zelv/";
}

std::string TightenPrivateFolder(const std::string& Folder) {
  std::error_code Ec;
  std::filesystem::create_directories(Folder, Ec);
  if (Ec) return "cannot create \"" + Folder + "\": " + Ec.message();
  const int Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Dir < 0) return "cannot open \"" + Folder + "\": " + std::strerror(errno);
  std::string Errors;
  struct stat St {};
  if (::fstat(Dir, &St) == 0 && St.st_uid == ::geteuid() && (St.st_mode & 07777) != 0700 &&
      ::fchmod(Dir, 0700) != 0)
    Errors += "cannot make \"" + Folder + "\" private: " + std::strerror(errno) + "\n";
  if (DIR* List = ::fdopendir(::dup(Dir)); List != nullptr) {
    while (const dirent* Entry = ::readdir(List)) {
      if (Entry->d_type != DT_REG && Entry->d_type != DT_UNKNOWN) continue;
      const int File =
          ::openat(Dir, Entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (File < 0) continue;
      struct stat F {};
      if (::fstat(File, &F) == 0 && S_ISREG(F.st_mode) && F.st_uid == ::geteuid() &&
          (F.st_mode & 07777) != 0600 && ::fchmod(File, 0600) != 0)
        Errors += "cannot make \"" + Folder + Entry->d_name +
                  "\" private: " + std::strerror(errno) + "\n";
      ::close(File);
    }
    ::closedir(List);
  }
  ::close(Dir);
  if (!Errors.empty()) Errors.pop_back();
  return Errors;
}

std::string GetInstallFolder() {
  char Buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the length N.
  const ssize_t N = readlink("/proc/self/exe", Buf, sizeof(Buf) - 1);
  if (N <= 0) return "./";
  const std::filesystem::path Exe(std::string(Buf, static_cast<size_t>(N)));
  return WithSlash(Exe.parent_path().string());
}

void ForceDirectories(const std::string& Path) {
  std::error_code Ec;
  std::filesystem::create_directories(Path, Ec);
  if (Ec) throw std::runtime_error("Unable to create directory \"" + Path + "\": " + Ec.message());
}

std::string FormatJsonTime(std::chrono::system_clock::time_point When) {
  using namespace std::chrono;
  const auto Ms = duration_cast<milliseconds>(When.time_since_epoch());
  // Rounding down keeps the milliseconds within 0 to 999 before 1970 too: -1 ms becomes second -1
  // and 999 ms, where truncation would give second 0 and -1 ms.
  const std::time_t Secs = static_cast<std::time_t>(floor<seconds>(Ms).count());
  const int Millis = static_cast<int>(Ms.count() - floor<seconds>(Ms).count() * 1000);
  std::tm Local{};
  localtime_r(&Secs, &Local);
  char Buf[96];
  std::snprintf(Buf, sizeof(Buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Local.tm_year + 1900,
                Local.tm_mon + 1, Local.tm_mday, Local.tm_hour, Local.tm_min, Local.tm_sec, Millis);
  return Buf;
}

std::string AsciiLower(std::string Text) {
  for (char& C : Text)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return Text;
}

std::string Trim(const std::string& Text) {
  const char* Blanks = " \t\r\n";
  const auto First = Text.find_first_not_of(Blanks);
  // Empty or all-blank text ends here, so the search for the last character below is sure to find
  // one.
  if (First == std::string::npos) return {};
  const auto Last = Text.find_last_not_of(Blanks);
  return Text.substr(First, Last - First + 1);
}

}  // namespace zelvio
