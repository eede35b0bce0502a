// The program itself: "zelvio -c" as root in a temporary HOME (machine
// stores redirected with ZELVIO_TRUST_ROOT), then the running service's
// certificate checked with OpenSSL, and a headless Chromium that must trust
// it only after "-c".
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "certs/CertificateAuthority.h"
#include "certs/TrustInstall.h"
#include "certs/Vault.h"
#include "core/Settings.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/ChildProcess.h"
#include "support/MainLoopThread.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

using namespace std::chrono_literals;
using test::RunToEnd;
using test::TEnvChanges;

const std::string Program = std::string(ZELVIO_BINARY_DIR) + "/zelvio";
const std::string Password = "Hq4!rZ8wLm@2nXc^6vKe=9pYs*3dGu7b";

class ProgramCertificatesTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  std::string Vault = Dir / "vault/vault.db";
  std::string TrustRoot = Dir / "root";
  int Port = test::FreeLocalPort();

  // A user's HOME whose settings put the vault in the test's folder.
  std::string MakeHome(const std::string& Name) {
    const std::string Home = Dir / Name;
    std::filesystem::create_directories(Home + "/.korvane/zelv");
    test::WriteFile(Home + "/.korvane/zelv/zelv.config",
                    "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + Vault + "\"/>\n");
    return Home;
  }
  static std::string CAFile(const std::string& Home) {
    return Home + "/.local/share/.korvane/zelv/zelv_ca.cer";
  }
  TEnvChanges Env(const std::string& Home) {
    return {{"HOME", Home},
            {"XDG_DATA_HOME", std::nullopt},
            {"ZELVIO_TRUST_ROOT", TrustRoot},
            {"ZELVIO_PORT", std::to_string(Port)},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_AT_BRIDGE", "1"}};
  }
  void Reinstall(const std::string& Home) {
    const auto R = RunToEnd({Program, "-c"}, Env(Home));
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
  }
  // The service, listening; the test is skipped when the program does not
  // serve yet.
  std::unique_ptr<test::TChildProcess> StartService(const std::string& Home) {
    auto Service = std::make_unique<test::TChildProcess>(std::vector<std::string>{Program},
                                                         Env(Home), Dir / "service.log");
    if (!test::WaitForListening(Port, 30s, Service.get())) {
      Service->Stop();
      return nullptr;
    }
    return Service;
  }
  static std::string Sha256Of(const std::string& PemFile) {
    return RunToEnd({"openssl", "x509", "-in", PemFile, "-noout", "-fingerprint", "-sha256"}, {})
        .Output;
  }
};

TEST_F(ProgramCertificatesTest, ReinstallOptionMakesVaultCACopyAndTrust) {
  const std::string Home = MakeHome("home");
  Reinstall(Home);
  EXPECT_EQ(std::filesystem::status(Vault).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // OpenSSL opens the vault with the default password; its CA is the copy.
  const auto P12 =
      RunToEnd({"openssl", "pkcs12", "-legacy", "-in", Vault, "-passin", "pass:" + Password,
                "-nokeys", "-clcerts", "-out", Dir / "fromvault.pem"},
               {});
  ASSERT_EQ(P12.ExitCode, 0) << P12.Output;
  EXPECT_EQ(Sha256Of(Dir / "fromvault.pem"), Sha256Of(CAFile(Home)));
  const auto Key = RunToEnd({"openssl", "pkcs12", "-legacy", "-in", Vault, "-passin",
                             "pass:" + Password, "-nocerts", "-nodes"},
                            {});
  EXPECT_NE(Key.Output.find("PRIVATE KEY"), std::string::npos);

  // The machine's bundle (under the test root) and the user's NSS database.
  const auto Verify = RunToEnd({"openssl", "verify", "-CAfile",
                                TrustRoot + "/etc/ssl/certs/ca-certificates.crt", CAFile(Home)},
                               {});
  EXPECT_EQ(Verify.ExitCode, 0) << Verify.Output;
  const auto Nss = RunToEnd({"certutil", "-L", "-d", "sql:" + Home + "/.pki/nssdb"}, {});
  EXPECT_NE(Nss.Output.find("Zelvio CA Root"), std::string::npos) << Nss.Output;

  // Again: the same CA, still one file in the machine's folder.
  const std::string Before = Sha256Of(CAFile(Home));
  Reinstall(Home);
  EXPECT_EQ(Sha256Of(CAFile(Home)), Before);
  int Files = 0;
  for (const auto& E :
       std::filesystem::directory_iterator(TrustRoot + "/usr/local/share/ca-certificates"))
    Files += E.path().extension() == ".crt";
  EXPECT_EQ(Files, 1);
}

// Each user of the machine has a vault and CA of their own, in their data
// folder; a user without rights trusts it in their own browser database,
// and a failing elevated copy (a stand-in pkexec) is reported as a failure
// with its reason. A vault an earlier version left beside the program is
// used by whoever can read it, and never touched.
TEST_F(ProgramCertificatesTest, EachUserHasAVaultOfTheirOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
  const passwd* Nobody = getpwnam("nobody");
  if (Nobody == nullptr) GTEST_SKIP() << "no user nobody";
  chmod(Dir.Path().c_str(), 0755);
  // The program beside a vault of an earlier version, readable by root only.
  const std::string Bin = Dir / "bin";
  std::filesystem::create_directories(Bin);
  std::filesystem::copy_file(Program, Bin + "/zelvio");
  chmod(Bin.c_str(), 0755);
  TCertStore Legacy;
  Legacy.Add(GenerateCACertificate());
  WriteVaultFile(Bin + "/vault.db", Legacy, Password);
  const std::string LegacyBytes = test::ReadFile(Bin + "/vault.db");
  // pkexec that refuses the way an elevated copy fails.
  std::filesystem::create_directories(Dir / "fakebin");
  test::WriteFile(Dir / "fakebin/pkexec",
                  "#!/bin/sh\necho 'Error while trying to install certificates: no room' >&2\n"
                  "exit 1\n");
  chmod((Dir / "fakebin").c_str(), 0755);
  chmod((Dir / "fakebin/pkexec").c_str(), 0755);

  auto HomeOf = [&](const std::string& Name, uid_t Uid, gid_t Gid) {
    const std::string Home = Dir / Name;
    std::filesystem::create_directories(Home);
    EXPECT_EQ(chown(Home.c_str(), Uid, Gid), 0);
    return Home;
  };
  const std::string RootHome = HomeOf("root-home", 0, 0);
  const std::string UserHome = HomeOf("user-home", Nobody->pw_uid, Nobody->pw_gid);
  const std::string Path = Dir / "fakebin:" + std::string(std::getenv("PATH"));

  // Root reads the earlier vault: its CA is root's.
  TEnvChanges RootEnv = Env(RootHome);
  const auto R = RunToEnd({Bin + "/zelvio", "-c"}, RootEnv, 120s);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(Sha256Of(CAFile(RootHome)), [&] {
    test::WriteFile(Dir / "legacy.pem", CertificateToPem(Legacy.Certificates[0]));
    return Sha256Of(Dir / "legacy.pem");
  }());
  EXPECT_FALSE(std::filesystem::exists(RootHome + "/.local/share/.korvane/zelv/vault.db"));

  // The other user cannot read it: a vault of their own, their own CA in
  // their browser database; the machine's part fails with the copy's
  // reason.
  TEnvChanges UserEnv = Env(UserHome);
  UserEnv["PATH"] = Path;
  const auto U = RunToEnd(
      {"setpriv", "--reuid=" + std::to_string(Nobody->pw_uid),
       "--regid=" + std::to_string(Nobody->pw_gid), "--clear-groups", Bin + "/zelvio", "-c"},
      UserEnv, 120s);
  EXPECT_EQ(U.ExitCode, 1) << U.Output;
  EXPECT_NE(U.Output.find("Error while trying to install certificates: no room"), std::string::npos)
      << U.Output;
  EXPECT_EQ(U.Output.find("have been installed"), std::string::npos) << U.Output;
  const std::string UserVault = UserHome + "/.local/share/.korvane/zelv/vault.db";
  struct stat St {};
  ASSERT_EQ(stat(UserVault.c_str(), &St), 0) << U.Output;
  EXPECT_EQ(St.st_uid, Nobody->pw_uid);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_NE(Sha256Of(CAFile(UserHome)), Sha256Of(CAFile(RootHome)));
  const auto Nss = RunToEnd(
      {"certutil", "-L", "-d", "sql:" + UserHome + "/.pki/nssdb", "-n", "Zelvio CA Root", "-a"},
      {});
  test::WriteFile(Dir / "usernss.pem", Nss.Output);
  EXPECT_EQ(Sha256Of(Dir / "usernss.pem"), Sha256Of(CAFile(UserHome)));
  EXPECT_EQ(test::ReadFile(Bin + "/vault.db"), LegacyBytes) << "never touched";
}

TEST_F(ProgramCertificatesTest, ServiceCertificateChainsToTheCAAndNamesLocalhost) {
  const std::string Home = MakeHome("home");
  Reinstall(Home);
  const auto Service = StartService(Home);
  ASSERT_TRUE(Service) << "the program did not listen on ZELVIO_PORT";
  for (const std::vector<std::string>& Check :
       {std::vector<std::string>{"-verify_hostname", "localhost"},
        std::vector<std::string>{"-verify_ip", "127.0.0.1"}}) {
    std::vector<std::string> Argv{"openssl",
                                  "s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(Port),
                                  "-servername",
                                  "localhost",
                                  "-CAfile",
                                  CAFile(Home),
                                  "-verify_return_error",
                                  "-brief"};
    Argv.insert(Argv.end(), Check.begin(), Check.end());
    const auto R = RunToEnd(Argv, {}, 30s);
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_NE(R.Output.find("Verification: OK"), std::string::npos) << R.Output;
  }
}

TEST_F(ProgramCertificatesTest, ChromiumTrustsTheServiceOnlyAfterReinstall) {
  const std::string Script = std::string(ZELVIO_SOURCE_DIR) + "/tests/certs/browser_ping.js";
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup.sh)";
  if (!std::filesystem::exists(std::string(ZELVIO_SOURCE_DIR) +
                               "/tests/node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (scripts/test-deps.sh)";

  // One user made the vault; the browser's user has not installed it yet.
  Reinstall(MakeHome("first"));
  const std::string Home = MakeHome("browser");
  const int HttpPort = test::FreeLocalPort();
  const std::string DataFolder = Home + "/.local/share/.korvane/zelv";
  std::filesystem::create_directories(DataFolder);
  test::WriteFile(DataFolder + "/allow_list", "localhost:" + std::to_string(HttpPort) + "\r\n");

  const auto Service = StartService(Home);
  ASSERT_TRUE(Service) << "the program did not listen on ZELVIO_PORT";
  auto Ping = [&] {
    TEnvChanges E = Env(Home);
    E["NODE_PATH"] = std::string(ZELVIO_SOURCE_DIR) + "/tests/node_modules";
    return RunToEnd({"node", Script, std::to_string(Port), std::to_string(HttpPort)}, E, 90s);
  };
  const auto Before = Ping();
  EXPECT_EQ(Before.ExitCode, 1) << "the CA is not trusted yet: " << Before.Output;

  Reinstall(Home);
  const auto After = Ping();
  EXPECT_EQ(After.ExitCode, 0) << After.Output << "\nservice:\n" << Service->Output();
}

}  // namespace
}  // namespace zelvio

namespace zelvio {
namespace {

// The same trust path without the service: OpenSSL's test server presents a
// certificate issued by the vault's CA, and Chromium must accept it only
// after "-c" (its NSS database). Catches a certificate profile Chromium
// refuses, whatever the state of the server.
TEST_F(ProgramCertificatesTest, ChromiumTrustsAnIssuedCertificateOnlyAfterReinstall) {
  const std::string Script = std::string(ZELVIO_SOURCE_DIR) + "/tests/certs/browser_ping.js";
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup.sh)";
  if (!std::filesystem::exists(std::string(ZELVIO_SOURCE_DIR) +
                               "/tests/node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (scripts/test-deps.sh)";

  const std::string Home = MakeHome("browser");
  {
    test::TScopedEnv HomeEnv{"HOME", Home.c_str()};
    test::TScopedEnv Data{"XDG_DATA_HOME", nullptr};
    InitConfig();
    CreateVault(ReadVaultSettings(&Settings()));
    const TCertificate Server =
        GenerateServerCertificate(OpenVault(ReadVaultSettings(&Settings())).Certificates[0]);
    std::string Pem = CertificateToPem(Server);
    BIO* Bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(Bio, Server.Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* KeyPem = nullptr;
    const long KeySize = BIO_get_mem_data(Bio, &KeyPem);
    Pem.append(KeyPem, static_cast<size_t>(KeySize));
    BIO_free(Bio);
    test::WriteFile(Dir / "server.pem", Pem);
  }
  test::TChildProcess Server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(Port),
                              "-cert", Dir / "server.pem", "-www"},
                             {}, Dir / "s_server.log");
  ASSERT_TRUE(test::WaitForListening(Port, 10s, &Server)) << Server.Output();
  auto Open = [&] {
    TEnvChanges E = Env(Home);
    E["NODE_PATH"] = std::string(ZELVIO_SOURCE_DIR) + "/tests/node_modules";
    return RunToEnd({"node", Script, "--open", "https://localhost:" + std::to_string(Port) + "/"},
                    E, 90s);
  };
  const auto Before = Open();
  EXPECT_EQ(Before.ExitCode, 1) << Before.Output;
  EXPECT_NE(Before.Output.find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << Before.Output;
  Reinstall(Home);
  const auto After = Open();
  EXPECT_EQ(After.ExitCode, 0) << After.Output;
}

}  // namespace
}  // namespace zelvio

namespace zelvio {
namespace {

// After a reinstallation that made a new CA (here: a new extra name the old
// one does not cover), the browser's database holds only the new CA; the
// running server hands new connections a certificate from it, and Chromium
// (the user's NSS database, no certificate flags) trusts them without a
// restart of the server.
TEST_F(ProgramCertificatesTest, AfterReconfigureNewConnectionsVerifyAgainstTheNewCA) {
  const std::string Script = std::string(ZELVIO_SOURCE_DIR) + "/tests/certs/browser_ping.js";
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup.sh)";
  if (!std::filesystem::exists(std::string(ZELVIO_SOURCE_DIR) +
                               "/tests/node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (scripts/test-deps.sh)";

  const std::string Home = Dir / "browser";
  std::filesystem::create_directories(Home);
  test::TScopedEnv HomeEnv{"HOME", Home.c_str()};
  test::TScopedEnv Data{"XDG_DATA_HOME", nullptr};
  test::TScopedEnv Root{"ZELVIO_TRUST_ROOT", TrustRoot.c_str()};
  InitConfig();
  ReinstallCertificates(ReadVaultSettings(&Settings()));
  const std::string FirstCA = Sha256Of(CAFile(Home));

  test::TMainLoopThread Loop;
  THTTPSServerListeningThread Server(static_cast<uint16_t>(Port), Loop.Main());
  Server.CertStore = IssueServerCertStore(ReadVaultSettings(&Settings()));
  Server.Start();
  ASSERT_TRUE(test::WaitForListening(Port, 10s, nullptr));
  auto Open = [&] {
    TEnvChanges E = Env(Home);
    E["NODE_PATH"] = std::string(ZELVIO_SOURCE_DIR) + "/tests/node_modules";
    return RunToEnd({"node", Script, "--open", "https://localhost:" + std::to_string(Port) + "/"},
                    E, 90s);
  };
  // The listener alone answers a page load with an empty response (or a
  // page, once it answers plain requests): either means TLS was trusted.
  auto TlsTrusted = [](const test::TRunResult& R) {
    return R.Output.find("ERR_CERT") == std::string::npos &&
           (R.ExitCode == 0 || R.Output.find("ERR_EMPTY_RESPONSE") != std::string::npos);
  };
  const auto Trusted = Open();
  EXPECT_TRUE(TlsTrusted(Trusted)) << Trusted.Output;

  test::WriteFile(Home + "/.local/share/.korvane/zelv/san", "printer.example\n");
  ReinstallCertificates(ReadVaultSettings(&Settings()));
  ASSERT_NE(Sha256Of(CAFile(Home)), FirstCA) << "a new CA";
  const auto Stale = Open();
  EXPECT_NE(Stale.Output.find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos)
      << "the old CA left the database: " << Stale.Output;

  // What the tray's item does after the reinstallation.
  Server.ReplaceCertStore(IssueServerCertStore(ReadVaultSettings(&Settings())));
  const auto Fresh = Open();
  EXPECT_TRUE(TlsTrusted(Fresh)) << Fresh.Output;
}

}  // namespace
}  // namespace zelvio
