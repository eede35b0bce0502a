/*
 * Drives the settings through their free functions and reads the XML file back, so both the value
 * returned and the text on disk are checked. The fixture points HOME at a temporary directory,
 * which keeps a test away from real settings and from the other tests. InitConfig comes before the
 * first access in a test, and a second call stands for a restart: values then have to come from
 * the file. Keys name attributes of the root element, and a slash in a key leads to a child
 * element.
 */
#include "core/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

using test::ReadFile;
using test::WriteFile;

class SettingsTest : public ::testing::Test {
 protected:
  // Members are built in this order, and the two below need Home's path; on destruction HomeEnv
  // goes before the directory does.
  test::TTempDir Home;
  test::TScopedEnv HomeEnv{"HOME", Home.Path().c_str()};
  std::string ConfigFile = Home / ".korvane/zelv/zelv.config";

  void WriteConfig(const std::string& Xml) {
    std::filesystem::create_directories(Home / ".korvane/zelv");
    WriteFile(ConfigFile, Xml);
  }
  // Gives 0 when the file can't be examined, so callers must rule out 0 before they compare two
  // results.
  static ino_t Inode(const std::string& Path) {
    struct stat St {};
    return stat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
  }
};

TEST_F(SettingsTest, AutoStartToggleFromNoFileWritesFalseThenTrue) {
  InitConfig();
  EXPECT_TRUE(std::filesystem::is_directory(Home / ".korvane/zelv"));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile)) << "nothing is written before a change";
  EXPECT_TRUE(GetConfigBool("AutoRestart", true));

  // With nothing stored the default true is negated and "False" is written; the same line further
  // down then reads the stored false and writes "True".
  SetConfigBool("AutoRestart", !GetConfigBool("AutoRestart", true));
  EXPECT_NE(ReadFile(ConfigFile).find("AutoRestart=\"False\""), std::string::npos);
  EXPECT_FALSE(GetConfigBool("AutoRestart", true));

  SetConfigBool("AutoRestart", !GetConfigBool("AutoRestart", true));
  EXPECT_NE(ReadFile(ConfigFile).find("AutoRestart=\"True\""), std::string::npos);

  // A fresh start reads what was written.
  InitConfig();
  // The default is the opposite of the stored value, so true can only come from the file.
  EXPECT_TRUE(GetConfigBool("AutoRestart", false));
}

TEST_F(SettingsTest, BooleanAndIntegerValuesFollowTheFileEncodings) {
  // Asking with both defaults tells a recognised text from an ignored one: "fAlSe" gives false
  // twice, while "yes" gives back whichever default was passed.
  struct TCase {
    const char* Text;
    bool BoolIfDefaultTrue, BoolIfDefaultFalse;
  } Bools[] = {
      {"True", true, true},    {"false", false, false}, {"TRUE", true, true},
      {"fAlSe", false, false}, {"yes", true, false},    {"", true, false},
      {" true", true, false},  {"1", true, false},
  };
  for (const auto& C : Bools) {
    WriteConfig(std::string("<?xml version=\"1.0\"?><CONFIG AutoRestart=\"") + C.Text + "\"/>");
    InitConfig();
    EXPECT_EQ(GetConfigBool("AutoRestart", true), C.BoolIfDefaultTrue) << C.Text;
    EXPECT_EQ(GetConfigBool("AutoRestart", false), C.BoolIfDefaultFalse) << C.Text;
  }
  // 2147483648 is one above the largest 32-bit int and must give the default, not a wrapped
  // number.
  struct TIntCase {
    const char* Text;
    int Expected;  // with the default -1
  } Ints[] = {
      {"42", 42}, {"-7", -7}, {"+3", 3},    {"0", 0},   {"2147483647", 2147483647},
      {"", -1},   {"4x", -1}, {"0x10", -1}, {" 5", -1}, {"2147483648", -1},
      {"-", -1},
  };
  for (const auto& C : Ints) {
    WriteConfig(std::string("<?xml version=\"1.0\"?><CONFIG N=\"") + C.Text + "\"/>");
    InitConfig();
    EXPECT_EQ(GetConfigInt("N", -1), C.Expected) << C.Text;
  }
  EXPECT_EQ(GetConfigString("Missing", "dflt"), "dflt");
}

TEST_F(SettingsTest, WritesOnlyWhenSomethingChanged) {
  InitConfig();
  SetConfigString("VaultFileName", "/x/vault.db");
  // The inode number serves as the sign of a write: saving puts a new file in place of the old
  // one, so an equal number means nothing was saved.
  const ino_t First = Inode(ConfigFile);
  ASSERT_NE(First, 0u);
  SetConfigString("VaultFileName", "/x/vault.db");
  DeleteConfigValue("NotThere");
  EXPECT_EQ(Inode(ConfigFile), First) << "an unchanged document is not written again";
  SetConfigString("VaultFileName", "/y/vault.db");
  EXPECT_NE(Inode(ConfigFile), First);
}

TEST_F(SettingsTest, TextWithMarkupCharactersRoundTrips) {
  InitConfig();
  // Holds the five characters XML reserves, plus a two-byte UTF-8 letter.
  const std::string Value = "a<b>&\"c' \xC3\xA9";
  SetConfigString("VaultPassword", Value);
  InitConfig();
  EXPECT_EQ(GetConfigString("VaultPassword", ""), Value);
}

TEST_F(SettingsTest, NestedKeysMakeChildElementsAndDeleteRemovesEmptyOnes) {
  InitConfig();
  SetConfigString("Server/Tls/Port", "443");
  SetConfigString("Server/Name", "x");
  EXPECT_EQ(GetConfigString("Server/Tls/Port", ""), "443");
  const std::string Xml = ReadFile(ConfigFile);
  // Server has a child, so its tag stays open, while Tls has attributes only and closes itself.
  EXPECT_NE(Xml.find("<Server Name=\"x\">"), std::string::npos) << Xml;
  EXPECT_NE(Xml.find("<Tls Port=\"443\"/>"), std::string::npos) << Xml;

  // Tls loses its last attribute here, but Server still has Name and must survive until that is
  // deleted too.
  DeleteConfigValue("Server/Tls/Port");
  EXPECT_EQ(ReadFile(ConfigFile).find("Tls"), std::string::npos) << "the empty element goes";
  EXPECT_NE(ReadFile(ConfigFile).find("Name=\"x\""), std::string::npos);
  DeleteConfigValue("Server/Name");
  const std::string Last = ReadFile(ConfigFile);
  EXPECT_EQ(Last.find("Server"), std::string::npos) << Last;
  EXPECT_NE(Last.find("<CONFIG"), std::string::npos) << "the root stays";
  EXPECT_EQ(GetConfigString("Server/Name", "gone"), "gone");
}

TEST_F(SettingsTest, DamagedFileIsKeptAsideAndSettingsStartEmpty) {
  const std::string Damaged = "<?xml version=\"1.0\"?><CONFIG AutoRestart=\"False\"";
  // Three kinds of damage: a tag that is never closed, an empty file, and well-formed XML with the
  // wrong root. The first one says "False", so reading true below shows that nothing was taken
  // from it.
  for (const std::string& Content : {Damaged, std::string(), std::string("<other a=\"1\"/>")}) {
    WriteConfig(Content);
    test::TRecordingLog Log;
    ASSERT_NO_THROW(InitConfig());
    EXPECT_TRUE(GetConfigBool("AutoRestart", true));
    const std::string Aside = Settings().DamagedFileName();
    ASSERT_FALSE(Aside.empty());
    EXPECT_EQ(ReadFile(Aside), Content) << "the damaged file is kept unchanged";
    EXPECT_FALSE(std::filesystem::exists(ConfigFile));
    EXPECT_NE(Log.All().find(Aside), std::string::npos) << Log.All();

    SetConfigBool("AutoRestart", false);
    InitConfig();
    EXPECT_FALSE(GetConfigBool("AutoRestart", true)) << "a new file replaces it";
    std::filesystem::remove(ConfigFile);
  }
  // Each damaged file got a name of its own.
  int Kept = 0;
  // rfind with position 0 matches only at the start of the name, and each match adds 1.
  for (const auto& E : std::filesystem::directory_iterator(Home / ".korvane/zelv"))
    Kept += E.path().filename().string().rfind("zelv.config.damaged-", 0) == 0;
  EXPECT_EQ(Kept, 3);
}

TEST_F(SettingsTest, FileIsReadableByItsOwnerOnly) {
  InitConfig();
  SetConfigString("VaultPassword", "secret");
  struct stat St {};
  ASSERT_EQ(stat(ConfigFile.c_str(), &St), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zelvio
