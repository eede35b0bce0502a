#pragma once
// Firefox's enterprise policy file, policies.json: the policy asks Firefox to
// import the machine's roots and, because that import does nothing on
// Linux, to install the CA copy itself (policies.Certificates.Install).
#include <string>
#include <vector>

namespace zelvio {

// Brings one policy file up to date (its folder is created when missing).
// The file keeps its members in their order; new members go last. A file
// that is not a JSON object is kept as PolicyFile + ".yyyymmdd.bak" and
// replaced. Written compact. Throws ECertificate with
// "Error trying to set the Firefox policies.json file:\r\n" + the cause.
void UpdateFirefoxPolicyFile(const std::string& PolicyFile, const std::string& CAFile);

// The policy document for Content (the file's text): exposed for tests.
// Sets Backup when the content was not a JSON object and must be kept.
std::string UpdateFirefoxPolicyText(const std::string& Content, const std::string& CAFile,
                                    bool& Backup);

// Installed Firefox folders: every folder named firefox* under the given
// folders that holds the firefox program.
std::vector<std::string> GetFirefoxInstallDirs(const std::vector<std::string>& SearchFolders);

}  // namespace zelvio
