/*
 * Runs the policy file update on files in a temporary folder and compares the result byte for byte
 * with the expected compact JSON. Text that does not parse to an object is replaced and kept in a
 * dated backup, while a valid document with an unusable member raises an error and stays as it
 * was. A last test builds a small tree of program folders and checks which of them count as
 * Firefox installations.
 */
#include "certs/FirefoxPolicies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "certs/CertError.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

const std::string CA = "/home/u/.local/share/.korvane/zelv/zelv_ca.cer";
// The path is spelled out again here, so it must change together with CA. Key order matters
// because whole files are compared: a new Certificates object starts with ImportEnterpriseRoots,
// while an existing one keeps its own keys first.
const std::string Policy =
    R"({"ImportEnterpriseRoots":true,"Install":["/home/u/.local/share/.korvane/zelv/zelv_ca.cer"]})";

// Uses the local date, so policies.json becomes policies.json. plus eight digits plus .bak. Those
// digits and the closing null take 9 of the 16 bytes.
std::string TodaysBackup(const std::string& File) {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Date[16];
  std::strftime(Date, sizeof(Date), "%Y%m%d", &Local);
  return File + "." + Date + ".bak";
}

TEST(FirefoxPoliciesTest, PolicyDocumentCases) {
  struct TCase {
    const char* Name;
    std::string Before;  // "\x01" for a missing file
    std::string After;
    // True in the rows whose old content is no JSON object and is therefore replaced as a whole.
    bool Backup;
  } Cases[] = {
      {"missing file", "\x01", R"({"policies":{"Certificates":)" + Policy + "}}", false},
      {"other policy stays first", R"({"policies":{"DisableAppUpdate":true}})",
       R"({"policies":{"DisableAppUpdate":true,"Certificates":)" + Policy + "}}", false},
      {"false stays false, pretty becomes compact",
       "{\n  \"policies\": {\n    \"Certificates\": {\n      \"ImportEnterpriseRoots\": false\n    "
       "}\n  }\n}\n",
       R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false,"Install":[")" + CA +
           R"("]}}})",
       false},
      {"other installs kept, ours appended",
       R"({"z":1,"policies":{"Certificates":{"Install":["/a.crt"]},"b":2},"a":0})",
       R"({"z":1,"policies":{"Certificates":{"Install":["/a.crt",")" + CA +
           R"("],"ImportEnterpriseRoots":true},"b":2},"a":0})",
       false},
      {"already there is unchanged", R"({"policies":{"Certificates":)" + Policy + "}}",
       R"({"policies":{"Certificates":)" + Policy + "}}", false},
      {"not JSON", "policies: yes", R"({"policies":{"Certificates":)" + Policy + "}}", true},
      {"zero bytes", "", R"({"policies":{"Certificates":)" + Policy + "}}", true},
      {"not an object", "[1,2]", R"({"policies":{"Certificates":)" + Policy + "}}", true},
      {"truncated", R"({"policies":{"Certi)", R"({"policies":{"Certificates":)" + Policy + "}}",
       true},
  };
  for (const auto& C : Cases) {
    test::TTempDir Dir;
    const std::string File = Dir / "distribution/policies.json";
    // An empty Before still creates a file, which is why "zero bytes" expects a backup and
    // "missing file" does not. The missing case also lacks the distribution folder, so the update
    // has to create it.
    if (C.Before != "\x01") {
      std::filesystem::create_directories(Dir / "distribution");
      test::WriteFile(File, C.Before);
    }
    ASSERT_NO_THROW(UpdateFirefoxPolicyFile(File, CA)) << C.Name;
    EXPECT_EQ(test::ReadFile(File), C.After) << C.Name;
    const std::string Backup = TodaysBackup(File);
    ASSERT_EQ(std::filesystem::exists(Backup), C.Backup) << C.Name;
    if (C.Backup) {
      EXPECT_EQ(test::ReadFile(Backup), C.Before) << C.Name << ": kept unchanged";
    }

    // A second run changes nothing.
    UpdateFirefoxPolicyFile(File, CA);
    // The CA path is already in Install by now; appending it without looking first would list it
    // twice.
    EXPECT_EQ(test::ReadFile(File), C.After) << C.Name;
  }
}

TEST(FirefoxPoliciesTest, UnusableMemberIsAnErrorAndTheFileStays) {
  test::TTempDir Dir;
  const std::string File = Dir / "policies.json";
  const std::string Before = R"({"policies":"off"})";
  test::WriteFile(File, Before);
  try {
    UpdateFirefoxPolicyFile(File, CA);
    FAIL() << "no error";
  } catch (const ECertificate& E) {
    // rfind with position 0 can match only at the start, so 0 means the message begins with this
    // text; what follows it is left open.
    EXPECT_EQ(
        std::string(E.what()).rfind("Error trying to set the Firefox policies.json file:\r\n", 0),
        0u)
        << E.what();
  }
  EXPECT_EQ(test::ReadFile(File), Before);

  // A folder that cannot be created.
  test::WriteFile(Dir / "file", "x");
  // "file" is a regular file, so no folder can be made below it, not even by root.
  EXPECT_THROW(UpdateFirefoxPolicyFile(Dir / "file/sub/policies.json", CA), ECertificate);
}

TEST(FirefoxPoliciesTest, InstallationsAreFoundByTheirProgram) {
  test::TTempDir Dir;
  auto Program = [&](const std::string& Path) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    test::WriteFile(Path, "#!/bin/sh\n");
    chmod(Path.c_str(), 0755);
  };
  Program(Dir / "usr/lib/firefox-esr/firefox-esr");
  Program(Dir / "opt/firefox/firefox");
  std::filesystem::create_directories(Dir / "usr/lib/firefox-addons");  // no program
  std::filesystem::create_directories(Dir / "usr/lib/thunderbird");
  // The vector comparison also fixes the order, which follows the folders passed in, and the
  // closing slash of each result. The folder that does not exist must be passed over without an
  // error.
  const auto Found = GetFirefoxInstallDirs({Dir / "usr/lib/", Dir / "opt/", Dir / "missing/"});
  EXPECT_EQ(Found, (std::vector<std::string>{Dir / "usr/lib/firefox-esr/", Dir / "opt/firefox/"}));
}

}  // namespace
}  // namespace zelvio
