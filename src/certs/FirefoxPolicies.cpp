#include "certs/FirefoxPolicies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "certs/CertError.h"
#include "core/AtomicFile.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"

namespace zelvio {

namespace {

using TJson = nlohmann::ordered_json;

std::string BackupName(const std::string& PolicyFile) {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Date[16];
  std::strftime(Date, sizeof(Date), "%Y%m%d", &Local);
  return PolicyFile + "." + Date + ".bak";
}

// The object at Key inside Parent, added last when missing. Throws when the
// member is there but is not an object.
TJson& ObjectMember(TJson& Parent, const char* Key) {
  if (!Parent.contains(Key)) Parent[Key] = TJson::object();
  TJson& Member = Parent[Key];
  if (!Member.is_object())
    throw std::runtime_error(std::string("\"") + Key + "\" is not an object");
  return Member;
}

}  // namespace

std::string UpdateFirefoxPolicyText(const std::string& Content, const std::string& CAFile,
                                    bool& Backup) {
  TJson Doc = TJson::parse(Content, nullptr, false);
  Backup = Doc.is_discarded() || !Doc.is_object();
  if (Backup) {
    ProcessLog().Warning("Error reading JSON. Creating new file");
    Doc = TJson::object();
  }
  TJson& Certificates = ObjectMember(ObjectMember(Doc, "policies"), "Certificates");
  if (!Certificates.contains("ImportEnterpriseRoots")) Certificates["ImportEnterpriseRoots"] = true;
  // Linux Firefox ignores ImportEnterpriseRoots: it must be given the CA.
  if (!Certificates.contains("Install")) Certificates["Install"] = TJson::array();
  TJson& Install = Certificates["Install"];
  if (!Install.is_array()) throw std::runtime_error("\"Install\" is not a list");
  if (std::find(Install.begin(), Install.end(), TJson(CAFile)) == Install.end())
    Install.push_back(CAFile);
  return Doc.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

void UpdateFirefoxPolicyFile(const std::string& PolicyFile, const std::string& CAFile) {
  try {
    ForceDirectories(std::filesystem::path(PolicyFile).parent_path().string());
    std::string Content = "{}";
    struct stat St {};
    if (stat(PolicyFile.c_str(), &St) == 0) Content = ReadWholeFile(PolicyFile);
    bool Backup = false;
    const std::string Text = UpdateFirefoxPolicyText(Content, CAFile, Backup);
    if (Backup) WriteFileAtomically(BackupName(PolicyFile), Content, 0644);
    // Replaced in one step: the old file stays whole until the new one is
    // complete.
    WriteFileAtomically(PolicyFile, Text, 0644);
  } catch (const std::exception& E) {
    throw ECertificate("Error trying to set the Firefox policies.json file:\r\n" +
                       std::string(E.what()));
  }
}

std::vector<std::string> GetFirefoxInstallDirs(const std::vector<std::string>& SearchFolders) {
  std::vector<std::string> Dirs;
  for (const auto& Folder : SearchFolders) {
    std::error_code Ec;
    std::vector<std::filesystem::path> Found;
    for (const auto& Entry : std::filesystem::directory_iterator(Folder, Ec)) {
      const std::string Name = Entry.path().filename().string();
      if (Name.rfind("firefox", 0) != 0 || !Entry.is_directory(Ec)) continue;
      // firefox-esr/firefox-esr, firefox/firefox, ...
      for (const auto& Program : {Name, std::string("firefox")})
        if (access((Entry.path() / Program).c_str(), X_OK) == 0) {
          Found.push_back(Entry.path());
          break;
        }
    }
    std::sort(Found.begin(), Found.end());
    for (const auto& P : Found) Dirs.push_back(P.string() + "/");
  }
  return Dirs;
}

}  // namespace zelvio
