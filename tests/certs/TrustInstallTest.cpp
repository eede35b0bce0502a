// Trust installation into the real tools (update-ca-certificates, certutil)
// pointed at a temporary folder: the machine's own stores are not touched.
#include "certs/TrustInstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "certs/CertError.h"
#include "certs/CertificateAuthority.h"
#include "certs/Vault.h"
#include "core/Elevation.h"
#include "core/Settings.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

// HOME and ZELVIO_TRUST_ROOT both point into Dir, so the user's databases and the machine's stores
// land in the temporary folder. Dir has to stay the first member: the ones below are initialised
// from it in order of declaration and destroyed before it.
class TrustInstallTest : public ::testing::Test {
 protected:
  // The two CAs are made once for the whole suite, and the tests only read them. The loop variable
  // is a reference to the pointer; a plain copy would leave the array null.
  static void SetUpTestSuite() {
    for (auto*& C : CAs) C = new TCertificate(GenerateCACertificate());
  }
  static void TearDownTestSuite() {
    for (auto*& C : CAs) {
      delete C;
      // Leaves no dangling pointer if the suite is set up again in the same process, as with
      // --gtest_repeat.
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
  // directory_iterator throws when the folder does not exist, so call this only after an
  // installation has made it.
  std::vector<std::string> LocalFiles() {
    std::vector<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(LocalFolder))
      Names.push_back(E.path().filename().string());
    return Names;
  }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa". PEM blocks cannot overlap, so for them this is the number of copies.
  static int Count(const std::string& Text, const std::string& Part) {
    int N = 0;
    for (size_t P = Text.find(Part); P != std::string::npos; P = Text.find(Part, P + 1)) ++N;
    return N;
  }
  std::string NssCertificates(const std::string& Db = ".pki/nssdb") {
    std::string Pem =
        RunCommand({"certutil", "-L", "-d", "sql:" + Dir / Db, "-n", "Zelvio CA Root", "-a"})
            .Output;
    // certutil ends its PEM lines with CR LF; without this the text would never equal what
    // CertificateToPem returns.
    std::erase(Pem, '\r');
    return Pem;
  }
  // An NSS database as a browser would have made it.
  void MakeNssDatabase(const std::string& Db) {
    std::filesystem::create_directories(Dir / Db);
    // ASSERT_EQ returns without a value on failure, so this helper has to be void. The empty
    // password keeps certutil from asking for one.
    ASSERT_EQ(RunCommand({"certutil", "-N", "-d", "sql:" + Dir / Db, "--empty-password"}).ExitCode,
              0);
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
  // The three fields are for TLS, e-mail and code signing. C in the first alone makes this a
  // trusted CA for TLS servers and nothing else.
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

// The CA goes into every NSS database a browser of the user made; the
// classic one is created only when there is none.
TEST_F(TrustInstallTest, CAGoesIntoEveryExistingNssDatabase) {
  const TTrustTargets Targets = DefaultTrustTargets();
  const std::string Pem = CertificateToPem(*CAs[0]);
  MakeNssDatabase(".local/share/pki/nssdb");
  InstallCAInNssDatabases(*CAs[0], Targets);
  EXPECT_EQ(NssCertificates(".local/share/pki/nssdb"), Pem);
  EXPECT_FALSE(std::filesystem::exists(Dir / ".pki")) << "no browser uses it here";

  MakeNssDatabase("snap/chromium/current/.pki/nssdb");
  // The first database already holds the CA at this point, so this also covers adding it again
  // beside a new database.
  InstallCAInNssDatabases(*CAs[0], Targets);
  EXPECT_EQ(NssCertificates("snap/chromium/current/.pki/nssdb"), Pem);
  EXPECT_EQ(NssCertificates(".local/share/pki/nssdb"), Pem);
  EXPECT_FALSE(std::filesystem::exists(Dir / ".pki"));

  // With both databases gone the next call finds none and has to fall back to the classic folder.
  std::filesystem::remove_all(Dir / ".local");
  std::filesystem::remove_all(Dir / "snap");
  InstallCAInNssDatabases(*CAs[0], Targets);
  EXPECT_EQ(NssCertificates(), Pem) << "none existed: ~/.pki/nssdb is made";
}

// Our CA cannot vouch for another site: OpenSSL and NSS both refuse a
// certificate for example.com that it signed, and accept one for
// localhost.
TEST_F(TrustInstallTest, CertificateForAnotherSiteIsRefused) {
  test::WriteFile(Dir / "ca.pem", CertificateToPem(*CAs[0]));
  // The flag is true for an IP address and false for a DNS name. "mixed" shows that a permitted
  // name does not rescue a certificate that also carries a foreign one.
  const std::pair<const char*, std::vector<TAltName>> Leaves[] = {
      {"local", {{false, "localhost"}, {true, "127.0.0.1"}, {true, "::1"}}},
      {"foreign", {{false, "example.com"}}},
      {"mixed", {{false, "localhost"}, {false, "example.com"}}},
      {"public-ip", {{true, "8.8.8.8"}}},
  };
  for (const auto& [Name, Names] : Leaves) {
    // A database each: the leaves share issuer and serial number.
    const std::string Db = "sql:" + Dir / ("nss-" + std::string(Name));
    MakeNssDatabase("nss-" + std::string(Name));
    // The CA is fully trusted for TLS here, so a refusal below cannot come from an unknown issuer.
    ASSERT_EQ(
        RunCommand({"certutil", "-A", "-d", Db, "-n", "ca", "-t", "C,,", "-i", Dir / "ca.pem"})
            .ExitCode,
        0);
    const std::string File = Dir / (std::string(Name) + ".pem");
    test::WriteFile(File, CertificateToPem(GenerateServerCertificate(*CAs[0], Names)));
    const bool Accepted = std::string(Name) == "local";
    const TCommandResult OpenSsl =
        RunCommand({"openssl", "verify", "-CAfile", Dir / "ca.pem", File});
    EXPECT_EQ(OpenSsl.ExitCode == 0, Accepted) << Name << ": " << OpenSsl.Output;
    // OpenSSL words this as a permitted or an excluded subtree violation; the shared ending
    // matches both and shows that the name, not something else, caused the refusal.
    if (!Accepted)
      EXPECT_NE(OpenSsl.Output.find("subtree violation"), std::string::npos) << OpenSsl.Output;

    // Empty trust flags give the leaf no trust of its own, so it can pass only through the CA.
    ASSERT_EQ(RunCommand({"certutil", "-A", "-d", Db, "-n", Name, "-t", ",,", "-i", File}).ExitCode,
              0);
    // Usage V asks whether the certificate is valid for a TLS server.
    const TCommandResult Nss = RunCommand({"certutil", "-V", "-d", Db, "-n", Name, "-u", "V"});
    EXPECT_EQ(Nss.ExitCode == 0, Accepted) << Name << ": " << Nss.Output;
    if (!Accepted)
      EXPECT_NE(Nss.Output.find("not permitted to issue a certificate with this name"),
                std::string::npos)
          << Nss.Output;
  }
}

// A CA 14 days from its end is renewed at start, and the new one is trusted
// where the old one was: the NSS databases holding it and the machine's
// store; the server certificate chains to it.
TEST_F(TrustInstallTest, RenewedCAReplacesTheOldOneWhereItWasTrusted) {
  test::TScopedEnv Data{"XDG_DATA_HOME", nullptr};
  InitConfig();
  TCertValidity Ending = DefaultCertValidity();
  Ending.NotAfter = AddDays(LocalNow(), 14);
  TCertStore Old;
  Old.Add(GenerateCACertificate(Ending));
  std::filesystem::create_directories(Dir / ".local/share/.korvane/zelv");
  WriteVaultFile(GetNewVaultFileName(ReadVaultSettings(&Settings())), Old,
                 GetVaultPassword(ReadVaultSettings(&Settings())));
  MakeNssDatabase(".local/share/pki/nssdb");
  InstallCAInSystemStore(Old, DefaultTrustTargets());
  MakeNssDatabase("snap/chromium/current/.pki/nssdb");  // a browser that never trusted ours
  ASSERT_EQ(NssCertificates(".local/share/pki/nssdb"), CertificateToPem(Old.Certificates[0]));

  const TCertStore Served = PrepareServerCertStore(ReadVaultSettings(&Settings()));
  const TCertificate New = CertificateFromPem(test::ReadFile(GetCAFileName()));
  ASSERT_NE(X509_cmp(New.Cert.get(), Old.Certificates[0].Cert.get()), 0) << "renewed";
  EXPECT_EQ(X509_verify(Served.Certificates[0].Cert.get(), X509_get0_pubkey(New.Cert.get())), 1);
  EXPECT_EQ(NssCertificates(".local/share/pki/nssdb"), CertificateToPem(New));
  EXPECT_EQ(NssCertificates("snap/chromium/current/.pki/nssdb").find("BEGIN"), std::string::npos)
      << "only where the old CA was";
  EXPECT_FALSE(std::filesystem::exists(Dir / ".pki"));
  EXPECT_EQ(Count(test::ReadFile(Bundle), CertificateToPem(New)), 1) << "the machine's store";
}

TEST_F(TrustInstallTest, StoreErrorsCarryTheirTexts) {
  TTrustTargets Targets = DefaultTrustTargets();
  // Stands for a failing update tool; its exit code 3 must reappear at the end of the message.
  Targets.UpdateCommand = {"sh", "-c", "exit 3"};
  try {
    InstallCAInSystemStore(StoreOf(*CAs[0]), Targets);
    FAIL() << "no error";
  } catch (const ECertificate& E) {
    EXPECT_STREQ(E.what(), "Failed to add certificate to Windows storage due to error 3");
  }
  test::WriteFile(Dir / "file", "x");
  // A folder below a regular file cannot be created. The update command would still fail with 3,
  // so getting the storage text shows that the folder is dealt with first.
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
  // The CA path is only written into the JSON; the test makes no such file. Targets stays the same
  // for the second call, so Firefox has to be looked for on each call and not when the targets are
  // built.
  ConfigureFirefoxPolicies(Targets, "/ca.cer");
  EXPECT_FALSE(std::filesystem::exists(MachineFile)) << "no Firefox, nothing written";

  const std::string Program = Dir / "root/usr/lib/firefox-esr/firefox-esr";
  std::filesystem::create_directories(std::filesystem::path(Program).parent_path());
  test::WriteFile(Program, "#!/bin/sh\n");
  // Sets mode 0700, which makes the file executable like a real program.
  std::filesystem::permissions(Program, std::filesystem::perms::owner_all);
  ConfigureFirefoxPolicies(Targets, "/ca.cer");
  const std::string Expected =
      R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/ca.cer"]}}})";
  // One installation leads to two files with the same content: the machine-wide one and the one in
  // the program's own distribution folder.
  EXPECT_EQ(test::ReadFile(MachineFile), Expected);
  EXPECT_EQ(test::ReadFile(Dir / "root/usr/lib/firefox-esr/distribution/policies.json"), Expected);
}

}  // namespace
}  // namespace zelvio
