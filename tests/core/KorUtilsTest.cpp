#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "core/KorFileStream.h"
#include "core/KorUtils.h"
#include "support/TempDir.h"

using namespace zelvio;
using namespace zelvio::test;

TEST(GetUniqueTempName, SkipsNamesTakenByFilesAndFolders) {
  TTempDir Dir;
  TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
  EXPECT_EQ(GetUniqueTempName(), "tmpfile1");
  WriteFile(Dir / "tmpfile1", "");
  mkdir((Dir / "tmpfile2").c_str(), 0700);
  EXPECT_EQ(GetUniqueTempName(""), "tmpfile3");
  EXPECT_EQ(GetUniqueTempName("pfg"), "pfg1");
  EXPECT_EQ(TempFolder(), Dir.Path() + "/");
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
  T.tm_year = 2024 - 1900;
  T.tm_mon = 1;
  T.tm_mday = 29;
  T.tm_hour = 7;
  T.tm_min = 5;
  T.tm_sec = 9;
  T.tm_isdst = -1;
  const auto When =
      std::chrono::system_clock::from_time_t(mktime(&T)) + std::chrono::milliseconds(42);
  EXPECT_EQ(FormatJsonTime(When), "2024-02-29T07:05:09.042Z");
}

TEST(KorFileStream, WindowPositionsAreRelativeToItsStart) {
  TMemoryStream Base("0123456789");
  TKorFileStream W(Base, 2, 7);
  EXPECT_EQ(W.Size(), 5);
  char Buf[16] = {};
  EXPECT_EQ(W.Read(Buf, sizeof(Buf)), 5u);  // never past the window
  EXPECT_EQ(std::string(Buf, 5), "23456");
  EXPECT_EQ(W.Seek(1, TSeekOrigin::soBeginning), 1);
  EXPECT_EQ(Base.Position(), 3);
  EXPECT_EQ(W.Seek(1, TSeekOrigin::soCurrent), 2);
  EXPECT_EQ(W.Seek(-1, TSeekOrigin::soEnd), 4);
  EXPECT_EQ(W.Read(Buf, 3), 1u);
  EXPECT_EQ(Buf[0], '6');
}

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
