/*
 * Checks the helpers for the private temporary folder, the user's config and data folders, the
 * open-files limit and time text, and a stream that shows a window of another stream. The
 * temporary-folder tests first point TMPDIR or XDG_RUNTIME_DIR into a fresh directory, then plant
 * files, folders or links and see which path is chosen or what a clean-up leaves. The order of
 * calls matters there, because the chosen folder stays in use across calls until it disappears.
 * Environment and limits belong to the whole process, so tests set them before calling the code
 * that reads them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

TEST(GetUniqueTempName, CountsInsideThePrivateFolderSkippingFilesAndFolders) {
  TTempDir Dir;
  TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
  TScopedEnv NoRuntime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(GetUniqueTempName(), "tmpfile1");
  std::string Private = TempFolder();
  // Without the trailing slash the name can be measured, and lstat below looks at the entry
  // itself; with the slash it would follow a symbolic link.
  Private.pop_back();
  // A name nobody can guess, the same for the rest of the process.
  const std::string Prefix = Dir / ("zelvio-" + std::to_string(geteuid()) + "-");
  EXPECT_EQ(Private.rfind(Prefix, 0), 0u) << Private;
  // The unguessable part is six characters, so for user 1000 the name is "zelvio-1000-" and six
  // more.
  EXPECT_EQ(Private.size(), Prefix.size() + 6);
  EXPECT_EQ(TempFolder(), Private + "/");
  struct stat St {};
  ASSERT_EQ(lstat(Private.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0700u);
  // Names in the shared folder do not count; names in the private one do.
  WriteFile(Dir / "tmpfile1", "");
  EXPECT_EQ(GetUniqueTempName(), "tmpfile1");
  WriteFile(Private + "/tmpfile1", "");
  mkdir((Private + "/tmpfile2").c_str(), 0700);
  // An empty prefix counts in the same "tmpfile" series: 1 is taken by a file and 2 by a folder,
  // which leaves 3. The "pfg" series below has its own count and starts at 1.
  EXPECT_EQ(GetUniqueTempName(""), "tmpfile3");
  EXPECT_EQ(GetUniqueTempName("pfg"), "pfg1");
  // Gone (a cleaner emptied /tmp): made again.
  std::filesystem::remove_all(Private);
  const std::string Again = TempFolder();
  EXPECT_NE(Again, Private + "/");
  EXPECT_TRUE(std::filesystem::is_directory(Again));
}

// Whatever another user planted under the old guessable name, or in place
// of the runtime folder, the service gets a private folder of its own; only
// a planted "zelvio" inside this user's own runtime folder is refused.
TEST(TempFolder, PlantedNamesAreNeverUsed) {
  // Plant gets a full path without a trailing slash and puts the obstacle there. The same cases
  // serve for the old guessable name, the runtime folder itself and "zelvio" inside it.
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Plant;
  };
  const TCase Cases[] = {
      {"a folder open to others",
       [](const std::string& P) {
         mkdir(P.c_str(), 0777);
         // The umask trims the mode given to mkdir, for example 0777 to 0755 under 022, so chmod
         // sets the open mode for certain.
         chmod(P.c_str(), 0777);
       }},
      {"another user's private folder",
       [](const std::string& P) {
         mkdir(P.c_str(), 0700);
         // Giving a folder to another user needs root's privilege, so this case fails for an
         // ordinary user.
         ASSERT_EQ(chown(P.c_str(), 65534, 65534), 0);
       }},
      {"a symbolic link to a private folder",
       [](const std::string& P) {
         // The target itself is private and owned by this user, so only the link can be the reason
         // to pass it over.
         mkdir((P + "-real").c_str(), 0700);
         symlink((P + "-real").c_str(), P.c_str());
       }},
      {"a file", [](const std::string& P) { WriteFile(P, ""); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTempDir Dir;
    TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
    TScopedEnv NoRuntime("XDG_RUNTIME_DIR", nullptr);
    const std::string Guessable = Dir / ("zelvio-" + std::to_string(geteuid()));
    Case.Plant(Guessable);
    const std::string Private = TempFolder();
    EXPECT_NE(Private, Guessable + "/");
    EXPECT_EQ(GetUniqueTempName(), "tmpfile1");
    // A runtime folder that is not this user's own is passed over too.
    const std::string Runtime = Dir / "run";
    Case.Plant(Runtime);
    TScopedEnv WithRuntime("XDG_RUNTIME_DIR", Runtime.c_str());
    EXPECT_EQ(TempFolder(), Private);
  }
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string("in the runtime folder: ") + Case.Name);
    TTempDir Dir;
    mkdir((Dir / "run").c_str(), 0700);
    TScopedEnv Runtime("XDG_RUNTIME_DIR", (Dir / "run").c_str());
    Case.Plant(Dir / "run/zelvio");
    // The runtime folder is good here and just the name inside it is taken, which ends in an
    // exception and not in a fall back to TMPDIR.
    EXPECT_THROW(TempFolder(), std::runtime_error);
  }
  TTempDir Dir;
  mkdir((Dir / "run").c_str(), 0700);
  TScopedEnv Runtime("XDG_RUNTIME_DIR", (Dir / "run").c_str());
  EXPECT_EQ(TempFolder(), Dir / "run/zelvio/");
  // No private folder to be had: a clear error.
  TScopedEnv NoRuntime("XDG_RUNTIME_DIR", nullptr);
  TScopedEnv Tmp("TMPDIR", (Dir / "missing").c_str());
  try {
    TempFolder();
    ADD_FAILURE() << "no folder expected";
  } catch (const std::runtime_error& E) {
    EXPECT_NE(std::string(E.what()).find("Unable to create a private folder"), std::string::npos)
        << E.what();
  }
}

TEST(CleanTempFolder, RemovesOnlyTheServicesOwnLeftovers) {
  TTempDir Dir;
  TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
  TScopedEnv NoRuntime("XDG_RUNTIME_DIR", nullptr);
  const std::string Private = TempFolder();
  WriteFile(Private + "tmpfile1", "old");
  WriteFile(Private + "tmpfile27", "old");
  mkdir((Private + "pfg3").c_str(), 0700);
  WriteFile(Private + "pfg3/job.pdf", "old");
  // Near misses, from here to "pfg4": no number, an extension after the number, a folder where a
  // file is expected and a file where a folder is expected.
  WriteFile(Private + "tmpfile", "kept");
  WriteFile(Private + "tmpfile2.txt", "kept");
  mkdir((Private + "tmpfile9").c_str(), 0700);
  WriteFile(Private + "pfg4", "kept: a file, not a job folder");
  mkdir((Private + "office2").c_str(), 0700);  // a conversion's folder
  WriteFile(Private + "office2/output.pdf", "old");
  mkdir((Private + "office-profile1").c_str(), 0700);  // kept for the next conversion
  WriteFile(Dir / "tmpfile1", "kept: outside the private folder");
  // An earlier run's folder goes; one of another user, or another name, stays.
  const std::string Uid = std::to_string(geteuid());
  mkdir((Dir / ("zelvio-" + Uid + "-Ab12Cd")).c_str(), 0700);
  WriteFile(Dir / ("zelvio-" + Uid + "-Ab12Cd/tmpfile1"), "old");
  mkdir((Dir / ("zelvio-" + Uid + "-Other1")).c_str(), 0700);
  ASSERT_EQ(chown((Dir / ("zelvio-" + Uid + "-Other1")).c_str(), 65534, 65534), 0);
  // "kept" has four characters where a real folder name has six, so it is not taken for an earlier
  // run's folder.
  mkdir((Dir / ("zelvio-" + Uid + "-kept")).c_str(), 0700);
  CleanTempFolder();
  EXPECT_FALSE(std::filesystem::exists(Dir / ("zelvio-" + Uid + "-Ab12Cd")));
  EXPECT_TRUE(std::filesystem::exists(Dir / ("zelvio-" + Uid + "-Other1")));
  EXPECT_TRUE(std::filesystem::exists(Dir / ("zelvio-" + Uid + "-kept")));
  std::vector<std::string> Left;
  for (const auto& E : std::filesystem::directory_iterator(Private))
    Left.push_back(E.path().filename().string());
  // directory_iterator gives entries in no particular order, so they are sorted before the
  // comparison.
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"office-profile1", "pfg4", "tmpfile", "tmpfile2.txt",
                                            "tmpfile9"}));
  EXPECT_TRUE(std::filesystem::exists(Dir / "tmpfile1"));
}

TEST(RaiseOpenFilesLimit, RaisesTheSoftLimitToTheHardOne) {
  struct rlimit Saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Saved), 0);
  struct rlimit Low = Saved;
  // Starting low proves that something is raised, as the soft limit may already equal the hard
  // one. The minimum keeps it from exceeding a hard limit below 256, which setrlimit refuses.
  Low.rlim_cur = std::min<rlim_t>(Saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Low), 0);
  EXPECT_EQ(RaiseOpenFilesLimit(), Saved.rlim_max);
  struct rlimit Now {};
  getrlimit(RLIMIT_NOFILE, &Now);
  EXPECT_EQ(Now.rlim_cur, Saved.rlim_max);
  // The limit holds for the whole process, so later tests would otherwise run with the raised one.
  setrlimit(RLIMIT_NOFILE, &Saved);
}

TEST(Folders, FollowHomeAndXdgDataHome) {
  TScopedEnv Home("HOME", "/home/someone");
  {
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
  tzset();
  std::tm T{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 1 stand for February 2024, a leap year
  // with a 29th.
  T.tm_year = 2024 - 1900;
  T.tm_mon = 1;
  T.tm_mday = 29;
  T.tm_hour = 7;
  T.tm_min = 5;
  T.tm_sec = 9;
  // A negative value lets mktime work out whether summer time applies.
  T.tm_isdst = -1;
  const auto When =
      std::chrono::system_clock::from_time_t(mktime(&T)) + std::chrono::milliseconds(42);
  // Berlin is an hour ahead of UTC in February, so UTC would read 06:05:09; the Z is a fixed
  // letter here, not a sign of UTC. The 42 milliseconds are padded to three digits.
  EXPECT_EQ(FormatJsonTime(When), "2024-02-29T07:05:09.042Z");
}

TEST(KorFileStream, WindowPositionsAreRelativeToItsStart) {
  TMemoryStream Base("0123456789");
  // The end is exclusive: positions 2 to 6 make 7 - 2 = 5 bytes.
  TKorFileStream W(Base, 2, 7);
  EXPECT_EQ(W.Size(), 5);
  char Buf[16] = {};
  EXPECT_EQ(W.Read(Buf, sizeof(Buf)), 5u);  // never past the window
  EXPECT_EQ(std::string(Buf, 5), "23456");
  EXPECT_EQ(W.Seek(1, TSeekOrigin::soBeginning), 1);
  // Seeking in the window moves the base stream too: 2 + 1 = 3.
  EXPECT_EQ(Base.Position(), 3);
  EXPECT_EQ(W.Seek(1, TSeekOrigin::soCurrent), 2);
  // One before the end is 5 - 1 = 4, the window's last byte, so the read of 3 below gets just the
  // '6'.
  EXPECT_EQ(W.Seek(-1, TSeekOrigin::soEnd), 4);
  EXPECT_EQ(W.Read(Buf, 3), 1u);
  EXPECT_EQ(Buf[0], '6');
}

TEST(KorFileStream, ZeroZeroCoversTheWholeStream) {
  TMemoryStream Base("abc");
  // Start and end both 0 mean the whole stream, while equal values such as 1 and 1 in the next
  // test mean an empty window.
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

// A start-up removes the private folders of runs that have gone, never the
// folder of a service of this user that still runs (on another port).
TEST(CleanTempFolder, RemovesOnlyTheFoldersOfRunsThatHaveGone) {
  TTempDir Dir;
  TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
  TScopedEnv NoRuntime("XDG_RUNTIME_DIR", nullptr);
  const std::string Live = Dir / ("zelvio-" + std::to_string(geteuid()) + "-LIVE01");
  const std::string Gone = Dir / ("zelvio-" + std::to_string(geteuid()) + "-GONE01");
  for (const auto& F : {Live, Gone}) {
    ASSERT_EQ(mkdir(F.c_str(), 0700), 0);
    WriteFile(F + "/tmpfile1", "x");
  }
  // The other service's hold on its folder.
  const int Held = open(Live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A flock belongs to the open file description, so it also counts against another open of the
  // folder within this same process. LOCK_NB fails at once instead of waiting.
  ASSERT_EQ(flock(Held, LOCK_EX | LOCK_NB), 0);
  CleanTempFolder();
  EXPECT_TRUE(std::filesystem::exists(Live + "/tmpfile1"));
  EXPECT_FALSE(std::filesystem::exists(Gone));
  // Closing the one descriptor releases the lock, and the next clean-up then treats the folder as
  // left behind.
  close(Held);
  CleanTempFolder();
  EXPECT_FALSE(std::filesystem::exists(Live));
}
