/*
 * Checks the helpers for the private temporary folder, the open files limit, the user's folders,
 * version and time texts, and the stream window that shows a part of another stream. The folder
 * tests redirect environment variables, so results depend on the values set here and not on the
 * user's own. The window tests read through a memory stream whose digits equal their positions,
 * which makes each offset visible.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include <chrono>
#include <regex>

#include "core/KorFileStream.h"
#include "core/KorUtils.h"
#include "support/TempDir.h"

using namespace zelvio;
using namespace zelvio::test;

// GetUniqueTempName returns a bare name and creates nothing, so asking twice gives the same answer
// until something takes that name.
TEST(GetUniqueTempName, CountsInsideThePrivateFolderSkippingFilesAndFolders) {
  TTempDir Dir;
  TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
  const std::string Private = Dir / ("zelvio-" + std::to_string(geteuid()));
  EXPECT_EQ(GetUniqueTempName(), "tmpfile1");
  EXPECT_EQ(TempFolder(), Private + "/");
  struct stat St {};
  ASSERT_EQ(lstat(Private.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0700u);
  // Names in the shared folder do not count; names in the private one do.
  WriteFile(Dir / "tmpfile1", "");
  EXPECT_EQ(GetUniqueTempName(), "tmpfile1");
  WriteFile(Private + "/tmpfile1", "");
  mkdir((Private + "/tmpfile2").c_str(), 0700);
  // The file tmpfile1 and the folder tmpfile2 are both taken, which leaves 3. An empty prefix
  // means the default one, and pfg below has a count of its own.
  EXPECT_EQ(GetUniqueTempName(""), "tmpfile3");
  EXPECT_EQ(GetUniqueTempName("pfg"), "pfg1");
}

TEST(TempFolder, RefusesANameThatIsNotAPrivateFolderOfThisUser) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Plant;
  };
  const TCase Cases[] = {
      {"a folder open to others",
       [](const std::string& P) {
         mkdir(P.c_str(), 0777);
         // mkdir's mode is cut by the umask, 0777 becoming 0755 under 022, so the full mode has to
         // be set separately.
         chmod(P.c_str(), 0777);
       }},
      {"a folder readable by the group", [](const std::string& P) { mkdir(P.c_str(), 0750); }},
      {"a symbolic link to a private folder",
       [](const std::string& P) {
         mkdir((P + "-real").c_str(), 0700);
         // The link's target would pass every check, so the refusal must come from looking at the
         // link itself.
         symlink((P + "-real").c_str(), P.c_str());
       }},
      {"a file", [](const std::string& P) { WriteFile(P, ""); }},
  };
  for (const auto& Case : Cases) {
    // A fresh folder for each case, since the name to plant is the same every time.
    TTempDir Dir;
    TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
    Case.Plant(Dir / ("zelvio-" + std::to_string(geteuid())));
    EXPECT_THROW(TempFolder(), std::runtime_error) << Case.Name;
    EXPECT_THROW(GetUniqueTempName(), std::runtime_error) << Case.Name;
  }
}

// A leftover must match in prefix, number and kind: numbered tmpfile files and numbered pfg and
// office folders go. A missing number, a suffix after it, or a folder where a file belongs keeps
// the entry.
TEST(CleanTempFolder, RemovesOnlyTheServicesOwnLeftovers) {
  TTempDir Dir;
  TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
  const std::string Private = TempFolder();
  WriteFile(Private + "tmpfile1", "old");
  WriteFile(Private + "tmpfile27", "old");
  mkdir((Private + "pfg3").c_str(), 0700);
  WriteFile(Private + "pfg3/job.pdf", "old");
  WriteFile(Private + "tmpfile", "kept");
  WriteFile(Private + "tmpfile2.txt", "kept");
  mkdir((Private + "tmpfile9").c_str(), 0700);
  WriteFile(Private + "pfg4", "kept: a file, not a job folder");
  mkdir((Private + "office2").c_str(), 0700);  // a conversion's folder
  WriteFile(Private + "office2/output.pdf", "old");
  mkdir((Private + "office-profile1").c_str(), 0700);  // kept for the next conversion
  WriteFile(Dir / "tmpfile1", "kept: outside the private folder");
  CleanTempFolder();
  std::vector<std::string> Left;
  for (const auto& E : std::filesystem::directory_iterator(Private))
    Left.push_back(E.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before comparing.
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"office-profile1", "pfg4", "tmpfile", "tmpfile2.txt",
                                            "tmpfile9"}));
  EXPECT_TRUE(std::filesystem::exists(Dir / "tmpfile1"));
}

TEST(RaiseOpenFilesLimit, RaisesTheSoftLimitToTheHardOne) {
  struct rlimit Saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
  struct rlimit Low = Saved;
  // The soft limit may not exceed the hard one, so a hard limit under 256 is used as it is.
  Low.rlim_cur = std::min<rlim_t>(Saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
  EXPECT_EQ(RaiseOpenFilesLimit(), Saved.rlim_max);
  struct rlimit Now {};
  getrlimit(RLIMIT_NOFILE, &Now);
  EXPECT_EQ(Now.rlim_cur, Saved.rlim_max);
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &Saved);
}

TEST(Folders, FollowHomeAndXdgDataHome) {
  TScopedEnv Home("HOME", "/home/someone");
  {
    // A null value stands for an unset variable, which makes the data folder fall back to
    // .local/share under HOME.
    TScopedEnv Xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(GetConfigFolder(), "/home/someone/.korvane/zelv/");
    EXPECT_EQ(GetDataFolder(), "/home/someone/.local/share/.korvane/zelv/");
  }
  TScopedEnv Xdg("XDG_DATA_HOME", "/data");
  EXPECT_EQ(GetDataFolder(), "/data/.korvane/zelv/");
}

TEST(VersionText, IsFourNumbers) {
  EXPECT_TRUE(std::regex_match(VersionText(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

TEST(FormatJsonTime, WritesLocalTimeWithMillisecondsAndLiteralZ) {
  TScopedEnv Tz("TZ", "Europe/Berlin");
  // Makes the C library take up the changed TZ before mktime reads T as Berlin time.
  tzset();
  std::tm T{};
  T.tm_year = 2024 - 1900;
  T.tm_mon = 1;
  T.tm_mday = 29;
  T.tm_hour = 7;
  T.tm_min = 5;
  T.tm_sec = 9;
  // Leaves it to mktime to work out whether summer time applies.
  T.tm_isdst = -1;
  const auto When =
      std::chrono::system_clock::from_time_t(mktime(&T)) + std::chrono::milliseconds(42);
  // Berlin is one hour ahead of UTC on this day, so UTC would read 06:05:09; the hour stays 7 and
  // the Z is plain text.
  EXPECT_EQ(FormatJsonTime(When), "2024-02-29T07:05:09.042Z");
}

TEST(KorFileStream, WindowPositionsAreRelativeToItsStart) {
  TMemoryStream Base("0123456789");
  // The end is exclusive: 2 to 7 covers the digits 2 to 6, five bytes.
  TKorFileStream W(Base, 2, 7);
  EXPECT_EQ(W.Size(), 5);
  char Buf[16] = {};
  EXPECT_EQ(W.Read(Buf, sizeof(Buf)), 5u);  // never past the window
  EXPECT_EQ(std::string(Buf, 5), "23456");
  EXPECT_EQ(W.Seek(1, TSeekOrigin::soBeginning), 1);
  EXPECT_EQ(Base.Position(), 3);
  EXPECT_EQ(W.Seek(1, TSeekOrigin::soCurrent), 2);
  // One before the end is 5 - 1 = 4 in the window and 6 in the base, so a read of three bytes gets
  // only the last one.
  EXPECT_EQ(W.Seek(-1, TSeekOrigin::soEnd), 4);
  EXPECT_EQ(W.Read(Buf, 3), 1u);
  EXPECT_EQ(Buf[0], '6');
}

// Start and end both 0 stand for the whole stream, while equal bounds elsewhere, such as 1 and 1
// below, make an empty window.
TEST(KorFileStream, ZeroZeroCoversTheWholeStream) {
  TMemoryStream Base("abc");
  TKorFileStream W(Base, 0, 0);
  EXPECT_EQ(W.Size(), 3);
  char Buf[4] = {};
  EXPECT_EQ(W.Read(Buf, 4), 3u);
}

TEST(KorFileStream, EmptyWindowReadsNothing) {
  TMemoryStream Base("abc");
  TKorFileStream W(Base, 1, 1);
  char C;
  EXPECT_EQ(W.Size(), 0);
  EXPECT_EQ(W.Read(&C, 1), 0u);
}
