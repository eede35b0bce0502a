/*
 * Reads a JSON policy into a TPolicy and keeps the last result in memory. A missing file means no
 * policy, but one that can't be read or holds a bad value under a known key gives the strictest
 * policy instead. The helpers report bad values by throwing, and ReadPolicy turns that into the
 * strict policy with the reason. CurrentPolicy calls ReadPolicy only when stat shows a change.
 */
#include "app/PolicyFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "core/JsonNumbers.h"
#include "server/SiteLists.h"

namespace zelvio {

namespace {

// The names a policy may disable. A feature left out here is refused as unknown in
// DisabledFeatures and isn't disabled by Safest.
const std::vector<const char*> Features = {
    FeatureSerialSessions,  FeatureScanning,       FeatureSerialPrinter,
    FeatureParallelPrinter, FeatureNetworkPrinter, FeatureUserSelectedPrinter,
    FeatureOfficeDocuments,
};

// Starts from a fresh TPolicy, so nothing read before the failure, site lists included, is kept.
TPolicy Safest(const std::string& Path, const std::string& Why) {
  TPolicy P;
  P.Source = Path;
  P.Error = Why;
  P.RefuseUnknownSites = true;
  P.ForbidListenOnNetwork = true;
  P.ForbidPlainProbe = true;
  for (const char* F : Features) P.DisabledFeatures.insert(F);
  return P;
}

std::vector<std::string> Sites(const nlohmann::json& Doc, const char* Key) {
  std::vector<std::string> Keys;
  if (!Doc.contains(Key)) return Keys;
  const auto& List = Doc[Key];
  if (!List.is_array()) throw std::runtime_error(std::string("\"") + Key + "\" is not a list");
  for (const auto& Item : List) {
    if (!Item.is_string())
      throw std::runtime_error(std::string("\"") + Key + "\" holds a value that is not a text");
    std::string Why;
    // One bad entry throws and so rejects the whole policy, rather than being skipped.
    const std::string Site = SiteKeyOfInput(Item.get<std::string>(), &Why);
    if (Site.empty())
      throw std::runtime_error(std::string("\"") + Key + "\": \"" + Item.get<std::string>() +
                               "\" is not a site: " + Why);
    Keys.push_back(Site);
  }
  return Keys;
}

bool Flag(const nlohmann::json& Doc, const char* Key, bool Default) {
  if (!Doc.contains(Key)) return Default;
  if (!Doc[Key].is_boolean())
    throw std::runtime_error(std::string("\"") + Key + "\" is not true or false");
  return Doc[Key].get<bool>();
}

}  // namespace

std::string PolicyPath() {
  const char* Env = std::getenv("ZELVIO_POLICY");
  return Env != nullptr && *Env != '\0' ? Env : "/etc/zelvio/policy.json";
}

TPolicy ReadPolicy(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    // Only a missing file counts as no policy; another failure, such as denied permission, must
    // not lift the restrictions.
    if (errno == ENOENT) return {};
    return Safest(Path, "cannot read \"" + Path + "\": " + std::strerror(errno));
  }
  std::ostringstream Text;
  Text << In.rdbuf();
  const nlohmann::json Doc = nlohmann::json::parse(Text.str(), nullptr, false);
  if (Doc.is_discarded() || !Doc.is_object())
    return Safest(Path, "\"" + Path + "\" is not a JSON object");
  try {
    TPolicy P;
    P.Source = Path;
    P.AllowedSites = Sites(Doc, "AllowedSites");
    P.BlockedSites = Sites(Doc, "BlockedSites");
    // The file says what is allowed and TPolicy what is forbidden, hence the negation:
    // "AskAboutUnknownSites": false sets RefuseUnknownSites to true, and a missing key leaves it
    // false.
    P.RefuseUnknownSites = !Flag(Doc, "AskAboutUnknownSites", true);
    P.ForbidListenOnNetwork = !Flag(Doc, "ListenOnNetworkAllowed", true);
    P.ForbidPlainProbe = !Flag(Doc, "PlainProbeAllowed", true);
    if (Doc.contains("DisabledFeatures")) {
      if (!Doc["DisabledFeatures"].is_array())
        throw std::runtime_error("\"DisabledFeatures\" is not a list");
      for (const auto& F : Doc["DisabledFeatures"]) {
        // A value that isn't a text is dumped so the error can show it: 5 is reported as unknown
        // feature "5".
        const std::string Name = F.is_string() ? F.get<std::string>() : F.dump();
        bool Known = false;
        for (const char* K : Features) Known = Known || Name == K;
        if (!Known)
          throw std::runtime_error("\"DisabledFeatures\": unknown feature \"" + Name + "\"");
        P.DisabledFeatures.insert(Name);
      }
    }
    if (Doc.contains("Settings")) {
      if (!Doc["Settings"].is_object()) throw std::runtime_error("\"Settings\" is not an object");
      for (const auto& [Name, Value] : Doc["Settings"].items()) {
        const std::optional<int64_t> Whole = JsonWholeNumber(Value);
        if (!Whole && !Value.is_boolean())
          throw std::runtime_error("\"Settings\": \"" + Name +
                                   "\" is not a whole number or true/false");
        // Limits holds whole numbers, so true is stored as 1 and false as 0.
        P.Limits[Name] = Value.is_boolean() ? (Value.get<bool>() ? 1 : 0) : *Whole;
      }
    }
    return P;
  } catch (const std::exception& E) {
    return Safest(Path, "\"" + Path + "\": " + E.what());
  }
}

TPolicy CurrentPolicy() {
  struct TSeen {
    std::string Path;
    bool Exists = false;
    timespec Modified{};
    off_t Size = 0;
    ino_t Inode = 0;
    bool operator==(const TSeen& O) const {
      return Path == O.Path && Exists == O.Exists && Modified.tv_sec == O.Modified.tv_sec &&
             Modified.tv_nsec == O.Modified.tv_nsec && Size == O.Size && Inode == O.Inode;
    }
  };
  static std::mutex Lock;
  static TPolicy Cached;
  static std::optional<TSeen> Last;
  TSeen Now;
  Now.Path = PolicyPath();
  struct stat St {};
  // Taken before the file is read: if it changes in between, the older stamp is stored and the
  // next call reads again. A missing file leaves the other fields at zero, so its absence is
  // cached too.
  Now.Exists = ::stat(Now.Path.c_str(), &St) == 0;
  if (Now.Exists) {
    Now.Modified = St.st_mtim;
    Now.Size = St.st_size;
    Now.Inode = St.st_ino;
  }
  // Held through the read and the copy returned, so no thread sees Cached half replaced.
  std::lock_guard Guard(Lock);
  if (!Last || !(*Last == Now)) {
    Cached = ReadPolicy(Now.Path);
    Last = Now;
  }
  return Cached;
}

}  // namespace zelvio
