// A copy elevated by pkexec works for the user who asked (PKEXEC_UID): the
// files it makes in that user's places belong to that user. Played here as
// root for the user "nobody".
#include "core/Elevation.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "certs/TrustInstall.h"
#include "core/Settings.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

uid_t OwnerOf(const std::string& Path) {
  struct stat St {};
  return lstat(Path.c_str(), &St) == 0 ? St.st_uid : static_cast<uid_t>(-1);
}

TEST(ElevationTest, ElevatedCopyGivesTheUsersFilesToTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* Nobody = getpwnam("nobody");
  if (Nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t User = Nobody->pw_uid;

  test::TTempDir Dir;
  chmod(Dir.Path().c_str(), 0755);
  const std::string Home = Dir / "home";
  std::filesystem::create_directories(Home);
  ASSERT_EQ(chown(Home.c_str(), User, Nobody->pw_gid), 0);
  test::TScopedEnv HomeEnv{"HOME", Home.c_str()};
  test::TScopedEnv Data{"XDG_DATA_HOME", nullptr};
  test::TScopedEnv Root{"ZELVIO_TRUST_ROOT", (Dir / "root").c_str()};
  test::TScopedEnv Uid{"PKEXEC_UID", std::to_string(User).c_str()};
  ASSERT_TRUE(InvokingUser().has_value());
  EXPECT_TRUE(IsUserAdmin());

  InitConfig();
  SetConfigString("VaultFileName", Dir / "vault/vault.db");
  ASSERT_NO_THROW(ReinstallCertificates(ReadVaultSettings(&Settings())));

  for (const std::string& Path :
       {Home + "/.korvane", Home + "/.korvane/zelv/zelv.config", Dir / "vault",
        Dir / "vault/vault.db", Home + "/.local", Home + "/.local/share/.korvane/zelv/zelv_ca.cer",
        Home + "/.pki", Home + "/.pki/nssdb/cert9.db", Home + "/.pki/nssdb/key4.db"})
    EXPECT_EQ(OwnerOf(Path), User) << Path;
  struct stat St {};
  ASSERT_EQ(stat((Dir / "vault/vault.db").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  // The machine's files stay root's.
  for (const auto& E :
       std::filesystem::directory_iterator(Dir / "root/usr/local/share/ca-certificates"))
    EXPECT_EQ(OwnerOf(E.path().string()), 0u) << E.path();
}

// Only exit code 0 of the elevated copy is success; otherwise the reason is
// pkexec's refusal or the copy's last error line. pkexec is a stand-in on
// PATH.
TEST(ElevationTest, ElevatedCopySucceedsOnlyWithExitCodeZero) {
  test::TTempDir Dir;
  const std::string Path = Dir.Path() + ":" + std::getenv("PATH");
  test::TScopedEnv PathEnv{"PATH", Path.c_str()};
  const std::tuple<const char*, bool, std::string> Cases[] = {
      {"exit 0", true, ""},
      {"echo 'Error while trying to install certificates: disk full' >&2; exit 1", false,
       "disk full"},
      {"echo first >&2; echo '  last words  ' >&2; echo >&2; exit 3", false, "last words"},
      {"exit 2", false, "the elevated copy ended with exit code 2"},
      {"exit 126", false, "Administrator rights were not granted."},
      {"exit 127", false, "Administrator rights were not granted."},
  };
  for (const auto& [Script, Ok, Reason] : Cases) {
    test::WriteFile(Dir / "pkexec", std::string("#!/bin/sh\n") + Script + "\n");
    chmod((Dir / "pkexec").c_str(), 0755);
    std::string Got = "untouched";
    EXPECT_EQ(RunElevated("/bin/true", "-c", &Got), Ok) << Script;
    if (!Ok) EXPECT_EQ(Got, Reason) << Script;
  }
}

TEST(ElevationTest, CommandsReportTheirExitAndOutput) {
  const TCommandResult Ok = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 4"});
  EXPECT_TRUE(Ok.Started);
  EXPECT_EQ(Ok.ExitCode, 4);
  EXPECT_EQ(Ok.Output, "out\nerr\n");
  EXPECT_FALSE(RunCommand({"/nonexistent/program"}).Started);
}

}  // namespace
}  // namespace zelvio
