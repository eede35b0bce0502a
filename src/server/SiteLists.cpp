/*
 * Stores the user's allowed and blocked sites in two text files and answers whether a page's
 * origin is allowed, blocked or unknown. Page origins and typed sites are reduced to the same kind
 * of key, and a key matches a stored line only when the two strings are equal. Nothing is cached:
 * the lists are read from disk each time they are consulted, so an edit counts from the next
 * lookup. RememberSite appends a line, while SetSitePermission and ForgetSite load a list, change
 * it in memory and replace the file. Old lists have to be migrated before missing ones are
 * created.
 */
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

// A scheme is a letter followed by letters, digits, "+", "-" or ".". The casts matter because the
// ctype functions are undefined for negative char values, which non-ASCII bytes can give.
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
  std::error_code Ec;
  if (fs::is_directory(Folder, Ec)) return Folder;
  try {
    ForceDirectories(Folder);
    // Only a folder created just now gets these permissions; an existing one has already been
    // returned unchanged. A failure goes into Ec and does not stop the caller.
    fs::permissions(Folder, fs::perms::owner_all, Ec);
  } catch (const std::exception& E) {
    ProcessLog().Error(std::string("Site lists: ") + E.what());
  }
  // The path is returned even when creation failed, so the callers' own file operations then fail
  // and report it.
  return Folder;
}

// Copies only while the new list does not exist, so later runs never overwrite newer decisions. It
// must run before CreateIfMissing, whose empty file would otherwise count as the new list and the
// old entries would never be taken over. The old file stays in place.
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
  // symlink_status does not follow links, so even a dangling link counts as present and is left
  // alone.
  if (fs::exists(fs::symlink_status(Path, Ec))) return;
  // Readable by the user alone: the lists tell which sites they use.
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0 && errno != EEXIST)
    ProcessLog().Error("Site lists: cannot create \"" + Path + "\": " + std::strerror(errno));
  if (Fd >= 0) ::close(Fd);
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
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
    // partly read list is never taken for a whole one. errno is saved before fclose can change it.
    Failed = std::ferror(File) != 0;
    Error = errno;
    std::fclose(File);
  }
  if (Failed) {
    ProcessLog().Error("Site lists: cannot read \"" + Path + "\": " + std::strerror(Error));
    return std::nullopt;
  }
  std::string Line;
  // The added line end flushes a last line that has none. In "a\r\nB" the CR stores "a", the LF
  // meets an empty line that is dropped, and the added LF stores "b".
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
      // After the bracket only a port may follow: "[::1]:8443" splits into "[::1]" and "8443",
      // while "[::1]x" has no key.
      if (Authority[Close + 1] != ':') return {};
      Port = Authority.substr(Close + 2);
    }
  } else {
    const auto Colon = Authority.find(':');
    Host = Authority.substr(0, Colon);
    if (Colon != std::string::npos) Port = Authority.substr(Colon + 1);
  }
  if (Host.empty()) return {};
  // An empty port passes, so "shop.example:" gets the same key as "shop.example". A second colon
  // outside brackets ends up in Port and is rejected here.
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
  // The lists have been prepared by now, so they exist even if the first origin seen has no key.
  if (Key.empty()) return spUnknown;
  // A list that cannot be read (out of descriptors, no rights) decides
  // nothing: the site is refused without asking rather than taken for an
  // unknown one.
  const bool Secure = SecureOrigin(Origin);
  const auto Allowed = LoadList(Folder + AllowList);
  // Checked before the block list is loaded, which is why an allowance wins when a site is in
  // both. An allowed site on plain http from another host falls through: it is blocked if the
  // block list holds it, otherwise unknown.
  if (Secure && Allowed && Contains(*Allowed, Key)) return spAllowed;
  const auto Blocked = LoadList(Folder + BlockList);
  if (!Allowed || !Blocked) {
    ProcessLog().Error("Site lists: \"" + Key + "\" refused, its lists cannot be read");
    return spBlocked;
  }
  if (Contains(*Blocked, Key)) return spBlocked;
  return spUnknown;
}

TSitePermission GetSitePermission(const std::string& Origin, const TPolicy& Policy) {
  const std::string Key = SiteKey(Origin);
  // The policy's block is tested before its allowance, the reverse of the user's own lists.
  // Contains compares exactly, so policy entries must be written as SiteKey would give them.
  if (!Key.empty() && Contains(Policy.BlockedSites, Key)) return spBlocked;
  if (!Key.empty() && SecureOrigin(Origin) && Contains(Policy.AllowedSites, Key)) return spAllowed;
  const TSitePermission Own = GetSitePermission(Origin);
  // Only an unknown result is tightened; the user's own allowance still stands under
  // RefuseUnknownSites. An origin without a key is unknown too, so it is refused then.
  return Own == spUnknown && Policy.RefuseUnknownSites ? spBlocked : Own;
}

// Does not look for an existing entry, so a key can appear twice; the rewriting functions erase
// every copy.
bool RememberSite(const std::string& Key, bool Allow) {
  if (Key.empty()) return false;
  const std::string Path = ListFolder() + (Allow ? AllowList : BlockList);
  // Start on a line of its own when the file's last line has no line end.
  std::string Line = Key + "\r\n";
  if (std::FILE* In = std::fopen(Path.c_str(), "rbe")) {
    // Seeking one byte back from the end fails on an empty file, which needs no leading line end.
    if (std::fseek(In, -1, SEEK_END) == 0) {
      const int Last = std::fgetc(In);
      if (Last != EOF && Last != '\n' && Last != '\r') Line = "\r\n" + Line;
    }
    std::fclose(In);
  }
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  bool Written = Fd >= 0;
  // write may take only part of the line, so the loop continues from Done. An interrupted call is
  // retried; any other error, or a count of 0, ends it as a failure.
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

// Throws where LoadList returns nothing: treating an unreadable list as empty would make the
// following Save erase all its entries.
std::vector<std::string> MustLoad(const std::string& Path) {
  auto Lines = LoadList(Path);
  if (!Lines) throw std::runtime_error("Cannot read \"" + Path + "\": " + std::strerror(errno));
  return *Lines;
}

// Lines come from LoadList, so a rewrite also normalises the file: trimmed, lower case, no blank
// lines, CR LF ends.
void Save(const std::string& Path, const std::vector<std::string>& Lines) {
  std::string Bytes;
  for (const auto& Line : Lines) Bytes += Line + "\r\n";
  WriteFileAtomically(Path, Bytes, 0600);
}

}  // namespace

namespace {

// Expects a lower-case host without a port, as SecureOrigin prepares it.
bool IsLoopbackHost(const std::string& Host) {
  if (Host == "localhost" || Host == "[::1]") return true;
  // ".localhost" is 10 characters long, so something must stand before the dot.
  if (Host.size() > 10 && Host.ends_with(".localhost")) return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!Host.starts_with("127.")) return false;
  int Dots = 0;
  for (char C : Host) {
    if (C == '.')
      ++Dots;
    else if (!std::isdigit(static_cast<unsigned char>(C)))
      return false;
  }
  return Dots == 3;
}

// The scheme of an origin in lower case; empty without one.
std::string SchemeOf(const std::string& Origin) {
  const std::string Text = Trim(Origin);
  const auto End = Text.find("://");
  return End == std::string::npos ? std::string() : AsciiLower(Text.substr(0, End));
}

// Returns the empty key so that a caller can set the reason and leave in one statement. Why may be
// null, and is left untouched on success.
std::string Refuse(std::string* Why, const std::string& Reason) {
  if (Why != nullptr) *Why = Reason;
  return {};
}

}  // namespace

bool SecureOrigin(const std::string& Origin) {
  const std::string Scheme = SchemeOf(Origin);
  // Decided on the scheme alone, before any host is looked at; both GetSitePermission functions
  // test for an empty key themselves.
  if (Scheme == "https") return true;
  if (Scheme != "http") return false;
  std::string Key = SiteKey(Origin);
  if (Key.empty()) return false;
  // A key ending in "]" is an IPv6 literal without a port, and its last colon belongs to the
  // address. Otherwise the port goes: "localhost:3000" becomes "localhost" and "[::1]:8443"
  // becomes "[::1]".
  if (Key.back() != ']')
    if (const auto Colon = Key.rfind(':'); Colon != std::string::npos) Key.erase(Colon);
  if (Key.front() == '[')
    if (const auto Close = Key.find(']'); Close != std::string::npos) Key.erase(Close + 1);
  return IsLoopbackHost(Key);
}

std::string SiteKeyOfInput(const std::string& Site, std::string* Why) {
  const std::string Text = AsciiLower(Trim(Site));
  if (Text.empty()) return Refuse(Why, "no site given");
  if (Text == "null")
    return Refuse(Why,
                  "\"null\" is the origin of pages opened from files: it has no site key, and "
                  "such pages are asked about each time");
  if (Text.find('*') != std::string::npos)
    return Refuse(Why, "wildcards are not supported: name each site");
  std::string Scheme = "https", Rest = Text;
  if (const auto End = Text.find("://"); End != std::string::npos) {
    Scheme = Text.substr(0, End);
    Rest = Text.substr(End + 3);
    if (Scheme != "https" && Scheme != "http")
      return Refuse(Why, "only https:// and http:// sites can be allowed or blocked");
  }
  // An origin may end in "/"; anything else after the host is a page, not a site.
  if (!Rest.empty() && Rest.back() == '/') Rest.pop_back();
  if (Rest.find_first_of("/?#@ \t\\") != std::string::npos)
    return Refuse(Why, "a site is a host with an optional port, without a path or user name");
  // Going through SiteKey keeps typed sites and page origins in the same form; the checks below
  // are stricter, since SiteKey accepts almost any characters in a host.
  const std::string Key = SiteKey(Scheme + "://" + Rest);
  if (Key.empty()) return Refuse(Why, "not a host with an optional port");

  std::string Host = Key, Port;
  const auto Close = Key.rfind(']');
  const auto Colon = Key.rfind(':');
  // A colon starts a port only when it comes after the closing bracket. In "[::1]" the last colon
  // is at 2 and the bracket at 4, so there is no port.
  if (Colon != std::string::npos && (Close == std::string::npos || Colon > Close)) {
    Host = Key.substr(0, Colon);
    Port = Key.substr(Colon + 1);
  }
  if (Host.front() == '[') {
    for (char C : Host.substr(1, Host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(C)) && C != ':' && C != '.')
        return Refuse(Why, "not an IPv6 address: " + Host);
  } else {
    for (char C : Host)
      if (!std::isalnum(static_cast<unsigned char>(C)) && C != '-' && C != '.' && C != '_')
        return Refuse(Why, "not a host name: " + Host);
    if (Host.front() == '.' || Host.back() == '.' || Host.find("..") != std::string::npos)
      return Refuse(Why, "not a host name: " + Host);
  }
  // Colon is also set for an IPv6 address without a port; the size comparison leaves that case
  // out, since Host is then the whole key.
  if (Colon != std::string::npos && Host.size() < Key.size()) {
    // Leading zeros are dropped so that "08443" matches a page's "8443". The length test comes
    // before std::stoul, which would throw on a number too large for it.
    const auto Start = Port.find_first_not_of('0');
    const std::string Digits = Start == std::string::npos ? "0" : Port.substr(Start);
    if (Port.empty() || Digits.size() > 5 || std::stoul(Digits) == 0 || std::stoul(Digits) > 65535)
      return Refuse(Why, "not a port: \"" + Port + "\" (1 to 65535)");
    // A page's origin never writes its scheme's default port.
    const std::string Default = Scheme == "https" ? "443" : "80";
    if (Digits == Default) return Host;
    return Host + ":" + Digits;
  }
  return Host;
}

// Key must already be normalised, as SiteKeyOfInput returns it, or it will never match a page.
void SetSitePermission(const std::string& Key, bool Allow) {
  if (Key.empty()) throw std::runtime_error("No site given");
  const std::string Folder = PreparedFolder();
  const std::string Into = Folder + (Allow ? AllowList : BlockList);
  const std::string From = Folder + (Allow ? BlockList : AllowList);
  auto Other = MustLoad(From);
  // The opposite list is cleaned first. If adding then fails, the site is in neither list and so
  // unknown; in the reverse order a site being blocked could stay in both, where the allowance
  // wins. A file is rewritten only if its content changes.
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
  // Both lists are searched even after a hit, because RememberSite does not remove a key from the
  // other list.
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
