#include "server/SiteLists.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/AtomicFile.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/LogText.h"

namespace zelvio {

namespace fs = std::filesystem;

namespace {

const char* const AllowList = "allow_list";
const char* const BlockList = "block_list";
const char* const OldAllowList = "white_list";
const char* const OldBlockList = "black_list";

bool ValidScheme(const std::string& Scheme) {
  if (Scheme.empty() || !std::isalpha(static_cast<unsigned char>(Scheme[0]))) return false;
  for (char C : Scheme)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '+' && C != '-' && C != '.')
      return false;
  return true;
}

// The data folder, created when missing; empty (and logged) when it cannot be.
std::string ListFolder() {
  const std::string Folder = GetDataFolder();
  try {
    ForceDirectories(Folder);
  } catch (const std::exception& E) {
    ProcessLog().Error(std::string("Site lists: ") + E.what());
  }
  return Folder;
}

void Migrate(const std::string& Folder, const char* OldName, const char* NewName) {
  std::error_code Ec;
  const fs::path Old = fs::path(Folder) / OldName, New = fs::path(Folder) / NewName;
  if (fs::exists(Old, Ec) && !fs::exists(New, Ec)) {
    fs::copy_file(Old, New, Ec);
    if (Ec)
      ProcessLog().Error("Site lists: copying \"" + Old.string() + "\" to \"" + New.string() +
                         "\" failed: " + Ec.message());
  }
}

void CreateIfMissing(const std::string& Path) {
  std::error_code Ec;
  if (fs::exists(fs::symlink_status(Path, Ec))) return;
  // Close-on-exec, as every descriptor of the service.
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (Fd < 0)
    ProcessLog().Error("Site lists: cannot create \"" + Path + "\": " + std::strerror(errno));
  else
    ::close(Fd);
}

// The lines of a list (LF, CR or CR LF), trimmed and in lower case; nothing
// (logged) when the file cannot be read.
std::optional<std::vector<std::string>> LoadList(const std::string& Path) {
  std::vector<std::string> Lines;
  std::string Bytes;
  std::FILE* File = std::fopen(Path.c_str(), "rbe");
  bool Failed = File == nullptr;
  int Error = errno;
  if (File != nullptr) {
    char Buf[4096];
    size_t N;
    while ((N = std::fread(Buf, 1, sizeof(Buf), File)) > 0) Bytes.append(Buf, N);
    Failed = std::ferror(File) != 0;
    Error = errno;
    std::fclose(File);
  }
  if (Failed) {
    ProcessLog().Error("Site lists: cannot read \"" + Path + "\": " + std::strerror(Error));
    return std::nullopt;
  }
  std::string Line;
  for (char C : Bytes + "\n") {
    if (C == '\r' || C == '\n') {
      Line = AsciiLower(Trim(Line));
      if (!Line.empty()) Lines.push_back(Line);
      Line.clear();
    } else {
      Line += C;
    }
  }
  return Lines;
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Key) {
  for (const auto& Line : Lines)
    if (Line == Key) return true;
  return false;
}

}  // namespace

std::string SiteKey(const std::string& Origin) {
  const std::string Text = Trim(Origin);
  const auto SchemeEnd = Text.find("://");
  if (SchemeEnd == std::string::npos || !ValidScheme(Text.substr(0, SchemeEnd))) return {};
  std::string Authority = Text.substr(SchemeEnd + 3);
  Authority = Authority.substr(0, Authority.find_first_of("/?#"));
  if (const auto At = Authority.rfind('@'); At != std::string::npos) Authority.erase(0, At + 1);

  std::string Host, Port;
  if (!Authority.empty() && Authority[0] == '[') {
    // An IPv6 literal keeps its brackets.
    const auto Close = Authority.find(']');
    if (Close == std::string::npos) return {};
    Host = Authority.substr(0, Close + 1);
    if (Close + 1 < Authority.size()) {
      if (Authority[Close + 1] != ':') return {};
      Port = Authority.substr(Close + 2);
    }
  } else {
    const auto Colon = Authority.find(':');
    Host = Authority.substr(0, Colon);
    if (Colon != std::string::npos) Port = Authority.substr(Colon + 1);
  }
  if (Host.empty()) return {};
  for (char C : Port)
    if (!std::isdigit(static_cast<unsigned char>(C))) return {};
  return AsciiLower(Port.empty() ? Host : Host + ":" + Port);
}

TSitePermission GetSitePermission(const std::string& Origin) {
  const std::string Folder = ListFolder();
  Migrate(Folder, OldAllowList, AllowList);
  Migrate(Folder, OldBlockList, BlockList);
  CreateIfMissing(Folder + AllowList);
  CreateIfMissing(Folder + BlockList);

  const std::string Key = SiteKey(Origin);
  if (Key.empty()) return spUnknown;
  // A list that cannot be read (out of descriptors, no rights) decides
  // nothing: the site is refused without asking rather than taken for an
  // unknown one.
  const auto Allowed = LoadList(Folder + AllowList);
  if (Allowed && Contains(*Allowed, Key)) return spAllowed;
  const auto Blocked = LoadList(Folder + BlockList);
  if (!Allowed || !Blocked) {
    ProcessLog().Error("Site lists: \"" + Key + "\" refused, its lists cannot be read");
    return spBlocked;
  }
  if (Contains(*Blocked, Key)) return spBlocked;
  return spUnknown;
}

bool RememberSite(const std::string& Key, bool Allow) {
  if (Key.empty()) return false;
  const std::string Path = ListFolder() + (Allow ? AllowList : BlockList);
  // Start on a line of its own when the file's last line has no line end.
  std::string Line = Key + "\r\n";
  if (std::FILE* In = std::fopen(Path.c_str(), "rbe")) {
    if (std::fseek(In, -1, SEEK_END) == 0) {
      const int Last = std::fgetc(In);
      if (Last != EOF && Last != '\n' && Last != '\r') Line = "\r\n" + Line;
    }
    std::fclose(In);
  }
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  bool Written = Fd >= 0;
  for (size_t Done = 0; Written && Done < Line.size();) {
    const ssize_t N = ::write(Fd, Line.data() + Done, Line.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    Written = N > 0;
    if (Written) Done += static_cast<size_t>(N);
  }
  const int Error = errno;
  if (Fd >= 0) ::close(Fd);
  if (!Written) {
    ProcessLog().Error("Site lists: cannot add \"" + LogText(Key) + "\" to \"" + Path +
                       "\": " + std::strerror(Error));
    return false;
  }
  return true;
}

namespace {

// The folder with both lists present (older lists migrated first).
std::string PreparedFolder() {
  const std::string Folder = ListFolder();
  Migrate(Folder, OldAllowList, AllowList);
  Migrate(Folder, OldBlockList, BlockList);
  CreateIfMissing(Folder + AllowList);
  CreateIfMissing(Folder + BlockList);
  return Folder;
}

std::vector<std::string> MustLoad(const std::string& Path) {
  auto Lines = LoadList(Path);
  if (!Lines) throw std::runtime_error("Cannot read \"" + Path + "\": " + std::strerror(errno));
  return *Lines;
}

void Save(const std::string& Path, const std::vector<std::string>& Lines) {
  std::string Bytes;
  for (const auto& Line : Lines) Bytes += Line + "\r\n";
  WriteFileAtomically(Path, Bytes, 0600);
}

}  // namespace

std::string SiteKeyOfInput(const std::string& Site) {
  const std::string Text = Trim(Site);
  if (Text.find("://") != std::string::npos) return SiteKey(Text);
  if (Text.find_first_of("/?#@ \t") != std::string::npos) return {};
  return SiteKey("https://" + Text);
}

void SetSitePermission(const std::string& Key, bool Allow) {
  if (Key.empty()) throw std::runtime_error("No site given");
  const std::string Folder = PreparedFolder();
  const std::string Into = Folder + (Allow ? AllowList : BlockList);
  const std::string From = Folder + (Allow ? BlockList : AllowList);
  auto Other = MustLoad(From);
  if (std::erase(Other, Key) > 0) Save(From, Other);
  auto Lines = MustLoad(Into);
  if (!Contains(Lines, Key)) {
    Lines.push_back(Key);
    Save(Into, Lines);
  }
}

bool ForgetSite(const std::string& Key) {
  const std::string Folder = PreparedFolder();
  bool Held = false;
  for (const char* Name : {AllowList, BlockList}) {
    auto Lines = MustLoad(Folder + Name);
    if (std::erase(Lines, Key) > 0) {
      Save(Folder + Name, Lines);
      Held = true;
    }
  }
  return Held;
}

TSiteLists ReadSiteLists() {
  const std::string Folder = PreparedFolder();
  return {MustLoad(Folder + AllowList), MustLoad(Folder + BlockList)};
}

}  // namespace zelvio
