// Trust installation into the real tools (update-ca-certificates, certutil)
// pointed at a temporary folder: the machine's own stores are not touched.
#include "certs/TrustInstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "certs/CertError.h"
#include "certs/CertificateAuthority.h"
#include "core/Elevation.h"
#include "core/Settings.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

class TrustInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto*& C : CAs) C = new TCertificate(GenerateCACertificate());
  }
  static void TearDownTestSuite() {
    for (auto*& C : CAs) {
      delete C;
      C = nullptr;
    }
  }
  static TCertificate* CAs[2];

  test::TTempDir Dir;
  test::TScopedEnv Home{"HOME", Dir.Path().c_str()};
  test::TScopedEnv Root{"ZELVIO_TRUST_ROOT", (Dir / "root").c_str()};
  std::string LocalFolder = Dir / "root/usr/local/share/ca-certificates";
  std::string Bundle = Dir / "root/etc/ssl/certs/ca-certificates.crt";

  static TCertStore StoreOf(const TCertificate& C) {
    TCertStore S;
    S.Add(C);
    return S;
  }
  std::vector<std::string> LocalFiles() {
    std::vector<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(LocalFolder))
      Names.push_back(E.path().filename().string());
    return Names;
  }
  static int Count(const std::string& Text, const std::string& Part) {
    int N = 0;
    for (size_t P = Text.find(Part); P != std::string::npos; P = Text.find(Part, P + 1)) ++N;
    return N;
  }
  std::string NssCertificates() {
    std::string Pem = RunCommand({"certutil", "-L", "-d", "sql:" + Dir / ".pki/nssdb", "-n",
                                  "Zelvio CA Root", "-a"})
                          .Output;
    std::erase(Pem, '\r');
    return Pem;
  }
};
TCertificate* TrustInstallTest::CAs[2] = {};

TEST_F(TrustInstallTest, InstallingTwiceKeepsOneCopyAndEarlierCAsStay) {
  const TTrustTargets Targets = DefaultTrustTargets();
  const std::string First = CertificateToPem(*CAs[0]);
  InstallCAInSystemStore(StoreOf(*CAs[0]), Targets);
  InstallCAInSystemStore(StoreOf(*CAs[0]), Targets);
  EXPECT_EQ(LocalFiles().size(), 1u);
  EXPECT_EQ(Count(test::ReadFile(Bundle), First), 1) << "the bundle holds the CA once";
  EXPECT_EQ(Count(NssCertificates(), First), 1) << "the user's NSS database holds it";
  const std::string Trust =
      RunCommand({"certutil", "-L", "-d", "sql:" + Dir / ".pki/nssdb"}).Output;
  EXPECT_NE(Trust.find("C,,"), std::string::npos) << Trust;

  const std::string Second = CertificateToPem(*CAs[1]);
  InstallCAInSystemStore(StoreOf(*CAs[1]), Targets);
  EXPECT_EQ(LocalFiles().size(), 2u);
  const std::string Both = test::ReadFile(Bundle);
  EXPECT_EQ(Count(Both, First), 1) << "the earlier CA stays";
  EXPECT_EQ(Count(Both, Second), 1);
  // NSS takes CAs with the same issuer and serial for one: the newest wins.
  EXPECT_EQ(NssCertificates(), Second);
}

TEST_F(TrustInstallTest, StoreErrorsCarryTheirTexts) {
  TTrustTargets Targets = DefaultTrustTargets();
  Targets.UpdateCommand = {"sh", "-c", "exit 3"};
  try {
    InstallCAInSystemStore(StoreOf(*CAs[0]), Targets);
    FAIL() << "no error";
  } catch (const ECertificate& E) {
    EXPECT_STREQ(E.what(), "Failed to add certificate to Windows storage due to error 3");
  }
  test::WriteFile(Dir / "file", "x");
  Targets.SystemCAFolder = Dir / "file/ca-certificates/";
  try {
    InstallCAInSystemStore(StoreOf(*CAs[0]), Targets);
    FAIL() << "no error";
  } catch (const ECertificate& E) {
    EXPECT_STREQ(E.what(), "Failed to open storage");
  }
}

TEST_F(TrustInstallTest, FirefoxPoliciesOnlyWhereFirefoxIs) {
  const TTrustTargets Targets = DefaultTrustTargets();
  const std::string MachineFile = Dir / "root/etc/firefox/policies/policies.json";
  ConfigureFirefoxPolicies(Targets, "/ca.cer");
  EXPECT_FALSE(std::filesystem::exists(MachineFile)) << "no Firefox, nothing written";

  const std::string Program = Dir / "root/usr/lib/firefox-esr/firefox-esr";
  std::filesystem::create_directories(std::filesystem::path(Program).parent_path());
  test::WriteFile(Program, "#!/bin/sh\n");
  std::filesystem::permissions(Program, std::filesystem::perms::owner_all);
  ConfigureFirefoxPolicies(Targets, "/ca.cer");
  const std::string Expected =
      R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/ca.cer"]}}})";
  EXPECT_EQ(test::ReadFile(MachineFile), Expected);
  EXPECT_EQ(test::ReadFile(Dir / "root/usr/lib/firefox-esr/distribution/policies.json"), Expected);
}

}  // namespace
}  // namespace zelvio
