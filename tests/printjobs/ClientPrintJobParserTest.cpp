// The print job package: checks and their messages, raw jobs and their copies
// prefix, ZIP jobs in print order, and job files written only where they
// belong.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/KorFileStream.h"
#include "printjobs/ClientPrintJobParser.h"
#include "support/Packages.h"

namespace zelvio {
namespace {

using test::MakeZip;
using test::Package;
using test::ReadFile;
using test::TTempSandbox;

// Builds print job packages in memory or in a buffer file, hands them to TClientPrintJobParser and
// checks its refusals, its list of files and what it leaves on disk. The constructor reads the
// description, then the data, and lists the files with their copies; ExtractJobFile later writes
// one listed file at a time and can still refuse it. This helper therefore shows only what
// construction refuses, with an empty string for an accepted package. Tests that write files hold
// a TTempSandbox, whose private folder receives the job files, so that stray files can be found by
// listing it.
std::string RefusalOf(const std::string& Payload) {
  TMemoryStream Stream(Payload);
  try {
    TClientPrintJobParser Parser(Stream);
  } catch (const std::runtime_error& E) {
    return E.what();
  }
  return {};
}

// lstat looks at the path itself, so a link would show its own mode and not its target's. When the
// call fails the check is recorded and the zeroed structure gives mode 0. The result includes the
// file type bits, which callers mask off with 0777.
mode_t ModeOf(const std::string& Path) {
  struct stat St {};
  EXPECT_EQ(lstat(Path.c_str(), &St), 0) << Path;
  return St.st_mode;
}

TEST(ClientPrintJobParserTest, RefusesBadPackagesWithTheirMessages) {
  TTempSandbox Sandbox;
  const std::string Indexes = "Invalid ClientPrintJob: The data indexes are not consistent";
  const std::string Json = "Invalid ClientPrintJob: JSON data is invalid: ";
  const std::string Corrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
  const std::string Zip = MakeZip({{"1,1,a.txt", "a"}, {"2,1,b.txt", "b"}});
  // A package is a 4-byte length N, N bytes of data and the JSON description. With "abc" and the
  // 10 characters of {"type":0}, 13 bytes follow the length: N = 13 is consistent but leaves an
  // empty description, and N = 14 is past the end. The copies prefix takes digits only, so "-2"
  // yields an empty number, and 2147483648 is one more than 32 signed bits hold. The bad position
  // needs a second entry beside it, because a single entry is not refused for its position.
  const struct {
    const char* Case;
    std::string Payload;
    std::string Refusal;  // a trailing "*" compares only what precedes it
  } Cases[] = {
      {"no length", "ab", Indexes},
      {"negative N", test::Le32(-1) + R"({"type":0})", Indexes},
      {"N past the payload", test::Le32(14) + "abc" + R"({"type":0})", Indexes},
      {"N at the payload's end", test::Le32(13) + "abc" + R"({"type":0})",
       Json + "the printer description is empty"},
      {"empty description", Package("data", ""), Json + "the printer description is empty"},
      {"blank description", Package("data", " \r\n\t"), Json + "the printer description is empty"},
      {"array description", Package("data", "[1]"),
       Json + "the printer description is not a JSON object"},
      {"number description", Package("data", "7"),
       Json + "the printer description is not a JSON object"},
      {"broken JSON", Package("data", R"({"type":)"), Json + "[json.exception.parse_error.101]*"},
      {"not UTF-8", Package("data", "{\"type\":0,\"x\":\"\xff\"}"),
       Json + "[json.exception.parse_error.101]*"},
      {"deep JSON", Package("data", std::string(100000, '[')),
       Json + "the printer description is nested deeper*"},
      {"bad target", Package("data", R"({"type":9})"),
       "ClientPrintJob parsing error: Invalid printer type"},
      {"bad target before a corrupt archive", Package("PK\x03\x04junk", R"({"type":9})"),
       "ClientPrintJob parsing error: Invalid printer type"},
      {"prefix without digits", Package("PCC=|data"), "'' is not a valid integer value"},
      {"prefix with a sign", Package("PCC=-2|data"), "'' is not a valid integer value"},
      {"count beyond 32 bits", Package("PCC=2147483648|data"),
       "'2147483648' is not a valid integer value"},
      {"truncated archive", Package(Zip.substr(0, Zip.size() / 2)), Corrupt + "*"},
      {"signature only", Package("PK\x03\x04"), Corrupt + "*"},
      {"one-field name", Package(MakeZip({{"a.pdf", "%PDF"}})),
       "Invalid ClientPrintJob: Invalid file name in ZIP file"},
      {"two-field name", Package(MakeZip({{"1,a.pdf", "%PDF"}})),
       "Invalid ClientPrintJob: Invalid file name in ZIP file"},
      {"copies not an integer", Package(MakeZip({{"1,two,a.pdf", "%PDF"}})),
       "'two' is not a valid integer value"},
      {"copies with trailing space", Package(MakeZip({{"1,2 ,a.pdf", "%PDF"}})),
       "'2 ' is not a valid integer value"},
      {"position not an integer", Package(MakeZip({{"x,1,a.txt", "a"}, {"2,1,b.txt", "b"}})),
       "Invalid ClientPrintJob: The PrintFileGroup has an invalid format: 'x' is not a valid "
       "integer value"},
  };
  for (const auto& Case : Cases) {
    const std::string Got = RefusalOf(Case.Payload);
    // back() needs a non-empty string, so every case in this table must name a refusal; an
    // accepted package has no place in it.
    if (Case.Refusal.back() == '*') {
      const std::string Start = Case.Refusal.substr(0, Case.Refusal.size() - 1);
      // substr cuts at the end of a shorter text without throwing, so a wrong or empty message
      // shows up as a plain mismatch.
      EXPECT_EQ(Got.substr(0, Start.size()), Start) << Case.Case;
      EXPECT_GT(Got.size(), Start.size()) << Case.Case << ": the reader's own text follows";
    } else {
      EXPECT_EQ(Got, Case.Refusal) << Case.Case;
    }
  }
  // A refused archive leaves no empty job folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(Sandbox.Private()));
}

TEST(ClientPrintJobParserTest, RawJobsTakeTheirCountFromThePrefixAndPrintWhatFollowsIt) {
  TTempSandbox Sandbox;
  std::string Big(200000, '\0');
  // The term I / 251 shifts the pattern, so bytes 256 apart are never equal: I * 7 repeats there,
  // but the quotient has grown by 1 or 2. A block that is lost, repeated or swapped in copying
  // therefore changes the result.
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I * 7 + I / 251);
  // The prefix counts only at the very start and only once: in "PCC=3|\x1b@PCC=4|" the second one
  // is data to print. The count is the run of digits after "PCC=", and a "|" directly behind it is
  // dropped. In "PCC=5X|y" the digits end at X, so "X|y" is printed whole. Without a prefix there
  // is 1 copy, and an explicit 0 is kept as 0.
  const struct {
    const char* Case;
    std::string Data;
    int32_t Copies;
    std::string JobFile;
  } Cases[] = {
      {"N = 0", "", 1, ""},
      {"no prefix", "\x1b@hello", 1, "\x1b@hello"},
      {"three copies", "PCC=3|\x1b@PCC=4|\r\n", 3, "\x1b@PCC=4|\r\n"},
      {"zero copies", "PCC=0|x", 0, "x"},
      {"leading zeros", "PCC=007|x", 7, "x"},
      {"count ends the section", "PCC=12", 12, ""},
      {"count ends at another byte", "PCC=5X|y", 5, "X|y"},
      {"shorter than a prefix", "PCC", 1, "PCC"},
      {"shorter than a signature", "PK\x03", 1, "PK\x03"},
      {"prefix elsewhere", " PCC=3|x", 1, " PCC=3|x"},
      {"large, across blocks", "PCC=2|" + Big, 2, Big},
  };
  for (const auto& Case : Cases) {
    TMemoryStream Stream(Package(Case.Data));
    TClientPrintJobParser Parser(Stream);
    EXPECT_EQ(Parser.FileType(), ftRaw) << Case.Case;
    ASSERT_EQ(Parser.Files().size(), 1u) << Case.Case;
    EXPECT_EQ(Parser.Files()[0].Name, "raw") << Case.Case;
    EXPECT_EQ(Parser.Files()[0].Copies, Case.Copies) << Case.Case;
    // A raw job has no folder of its own; its file goes straight into the private folder as
    // "tmpfile" and a number.
    EXPECT_TRUE(Parser.JobFolder().empty()) << Case.Case;
    std::string Path;
    Parser.ExtractJobFile(Path, "raw");
    EXPECT_EQ(Path.rfind(Sandbox.Private() + "tmpfile", 0), 0u) << Path;
    EXPECT_TRUE(ReadFile(Path) == Case.JobFile) << Case.Case;
    EXPECT_EQ(ModeOf(Path) & 0777, 0600u) << Case.Case;
    unlink(Path.c_str());
  }
}

TEST(ClientPrintJobParserTest, RawJobFileTakesTheFirstFreeName) {
  TTempSandbox Sandbox;
  const std::string Private = Sandbox.Private();
  // Number 1 is taken by a file and number 2 by a directory, and both must be passed over
  // untouched. The second extraction of the same job makes another new file instead of returning
  // the first.
  test::WriteFile(Private + "tmpfile1", "someone else's");
  ASSERT_EQ(mkdir((Private + "tmpfile2").c_str(), 0700), 0);
  TMemoryStream Stream(Package("PCC=2|abc"));
  TClientPrintJobParser Parser(Stream);
  std::string First, Second;
  Parser.ExtractJobFile(First, "raw");
  Parser.ExtractJobFile(Second, "raw");
  EXPECT_EQ(First, Private + "tmpfile3");
  EXPECT_EQ(Second, Private + "tmpfile4");
  EXPECT_EQ(ReadFile(Private + "tmpfile1"), "someone else's");
  EXPECT_EQ(ReadFile(Second), "abc");
}

TEST(ClientPrintJobParserTest, ZipJobsListTopLevelEntriesInPrintOrder) {
  TTempSandbox Sandbox;
  // The third field itself holds a comma and quotes. The entry must still give 1 copy and keep its
  // name exactly as it stands in the archive, since that name is what ExtractJobFile is asked for.
  const std::string Quoted = R"(3,1,"report, final".txt)";
  TMemoryStream Stream(Package(MakeZip({
      {"2,1,b.txt", "bee"},
      {"docs/", ""},
      {"docs/0,1,inner.txt", "not a job file"},
      {Quoted, "quoted"},
      {"1,3,a.pdf", "%PDF-a"},
      {"10,0,c d.txt", "zero copies"},
  })));
  TClientPrintJobParser Parser(Stream);
  ASSERT_EQ(Parser.FileType(), ftZIP);
  std::vector<std::pair<std::string, int32_t>> Listed;
  for (const auto& File : Parser.Files()) Listed.emplace_back(File.Name, File.Copies);
  // Positions are compared as numbers, so 10 comes last; compared as text it would stand before 2.
  // The entries under docs/ are left out, even the one whose position 0 would have put it first.
  // The file with 0 copies stays in the list.
  const std::vector<std::pair<std::string, int32_t>> Expected = {
      {"1,3,a.pdf", 3}, {"2,1,b.txt", 1}, {Quoted, 1}, {"10,0,c d.txt", 0}};
  EXPECT_EQ(Listed, Expected);

  EXPECT_EQ(Parser.JobFolder(), Sandbox.Private() + "pfg1");
  EXPECT_EQ(ModeOf(Parser.JobFolder()) & 0777, 0700u);
  // These follow the print order of Expected, not the order of the entries in the archive, because
  // both are read with the same index.
  const std::vector<std::string> Contents = {"%PDF-a", "bee", "quoted", "zero copies"};
  for (size_t I = 0; I < Expected.size(); ++I) {
    std::string Path;
    Parser.ExtractJobFile(Path, Expected[I].first);
    EXPECT_EQ(Path, Parser.JobFolder() + "/" + Expected[I].first);
    EXPECT_EQ(ReadFile(Path), Contents[I]);
    EXPECT_EQ(ModeOf(Path) & 0777, 0600u);
  }
}

TEST(ClientPrintJobParserTest, SingleEntryIsNeverRefusedForItsPosition) {
  TTempSandbox Sandbox;
  // "first" is no integer, yet with one entry there is nothing to put in order. The copies in the
  // second field are still read.
  TMemoryStream Stream(Package(MakeZip({{"first,2,a.txt", "a"}})));
  TClientPrintJobParser Parser(Stream);
  ASSERT_EQ(Parser.Files().size(), 1u);
  EXPECT_EQ(Parser.Files()[0].Copies, 2);
}

TEST(ClientPrintJobParserTest, EntryNamesNeverWriteOutsideTheJobFolder) {
  TTempSandbox Sandbox;
  const std::string Outside = Sandbox.Dir() / "outside.txt";
  test::WriteFile(Outside, "precious");
  // Each alone in its archive: a single entry is never refused for its
  // position, so only the top-level rule keeps it out, and an archive with
  // no file left is refused.
  const std::string Names[] = {
      "../x",     "../1,1,up.txt",        "/1,1,abs.txt",          "1,1,a/b.txt",
      "..\\x",    "1,1,..\\..\\back.txt", "1,1,../../escaped.txt", "1,1," + Outside,
      "1,1,dir/",
  };
  for (const auto& Name : Names)
    EXPECT_EQ(RefusalOf(Package(MakeZip({{Name, "x"}}))),
              "Invalid ClientPrintJob: The PrintFileGroup holds no file to print")
        << Name;
  TMemoryStream Mixed(
      Package(MakeZip({{"../1,1,up.txt", "x"}, {"2,1,ok.txt", "fine"}, {"1,1,a/b.txt", "x"}})));
  // One good entry is enough for the archive to be accepted: the entries with a path in their
  // names are left out, not refused.
  TClientPrintJobParser Parser(Mixed);
  ASSERT_EQ(Parser.Files().size(), 1u);
  EXPECT_EQ(Parser.Files()[0].Name, "2,1,ok.txt");
  std::string Path;
  Parser.ExtractJobFile(Path, "2,1,ok.txt");
  // Names that are not files of the job are refused, whatever they hold.
  for (const std::string Name : {"..", ".", ""})
    EXPECT_THROW(Parser.ExtractJobFile(Path, Name), std::runtime_error);
  // Some of these names are entries of this very archive, such as "../1,1,up.txt" and
  // "1,1,a/b.txt". Being in the archive is not enough; a name must be in the list of job files.
  for (const auto& Name : Names)
    EXPECT_THROW(Parser.ExtractJobFile(Path, Name), std::runtime_error) << Name;

  // Nothing but the job folders (empty but the last) and the one job file.
  // The private folder's name inside the sandbox (made by mkdtemp).
  std::string Private = Sandbox.Private().substr(Sandbox.Dir().Path().size() + 1);
  Private.pop_back();
  for (const auto& Found : Sandbox.Everything()) {
    // Allows the file outside, the private folder, its direct "pfg" children and the one extracted
    // file. The search for a slash starts behind the one that follows the private folder, so
    // anything deeper than a job folder fails the third condition.
    const bool Expected =
        Found == "outside.txt" || Found == Private ||
        (Found.rfind(Private + "/pfg", 0) == 0 &&
         Found.find('/', Private.size() + 1) == std::string::npos) ||
        Found == Parser.JobFolder().substr(Sandbox.Dir().Path().size() + 1) + "/2,1,ok.txt";
    EXPECT_TRUE(Expected) << Found;
  }
  EXPECT_EQ(ReadFile(Outside), "precious");
}

TEST(ClientPrintJobParserTest, ExtractionMakesANewFileAndNeverFollowsOrReplaces) {
  TTempSandbox Sandbox;
  const std::string Outside = Sandbox.Dir() / "outside.txt";
  test::WriteFile(Outside, "precious");
  // libzip refuses to write two entries of one name: the second's name is
  // changed in the archive's bytes (same length, no checksum covers it).
  std::string Zip =
      MakeZip({{"1,1,a.txt", "new a"}, {"2,1,b.txt", "new b"}, {"2,1,B.txt", "b again"}});
  // Offset 4 is the letter in "2,1,B.txt". The name stands in the entry's local header and again
  // in the central directory, so the loop runs until no copy is left; each change removes its own
  // match, which ends the loop.
  for (size_t At; (At = Zip.find("2,1,B.txt")) != std::string::npos;) Zip[At + 4] = 'b';
  TMemoryStream Stream(Package(Zip));
  TClientPrintJobParser Parser(Stream);
  const std::string Folder = Parser.JobFolder();
  std::string Path;

  // A link planted under a job file's name is neither followed nor replaced.
  ASSERT_EQ(symlink(Outside.c_str(), (Folder + "/1,1,a.txt").c_str()), 0);
  // EXPECT_THROW would not show the text, and the text matters here: it proves that the existing
  // name stopped the extraction, not some other failure.
  try {
    Parser.ExtractJobFile(Path, "1,1,a.txt");
    ADD_FAILURE() << "extracted over a link";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(),
                 "Invalid ClientPrintJob: The file \"1,1,a.txt\" already exists in the job folder");
  }
  EXPECT_EQ(ReadFile(Outside), "precious");

  // Two entries of one name: the second finds the first's file.
  Parser.ExtractJobFile(Path, "2,1,b.txt");
  EXPECT_EQ(ReadFile(Path), "new b");
  EXPECT_THROW(Parser.ExtractJobFile(Path, "2,1,b.txt"), std::runtime_error);
  // The content must still be that of the first extraction, neither "b again" nor an emptied file.
  EXPECT_EQ(ReadFile(Path), "new b");

  // A job folder removed since the listing is made again, private.
  std::filesystem::remove_all(Folder);
  Parser.ExtractJobFile(Path, "1,1,a.txt");
  EXPECT_EQ(ReadFile(Path), "new a");
  EXPECT_EQ(ModeOf(Folder) & 0777, 0700u);
}

TEST(ClientPrintJobParserTest, DamagedEntryFailsAndLeavesNoPartFile) {
  TTempSandbox Sandbox;
  const std::string Content(100000, 'q');
  // The last argument stores the entry uncompressed, so its content can be found in the archive's
  // bytes and changed there.
  std::string Zip = MakeZip({{"1,1,good.txt", "good"}, {"2,1,bad.txt", Content, true}});
  const size_t At = Zip.find(Content);
  ASSERT_NE(At, std::string::npos);
  // A checksum can be judged only after the whole entry was read, so by then much of the 100,000
  // bytes may be on disk. That is the part file that must be gone afterwards, while the good file
  // written earlier stays.
  Zip[At + 70000] = 'Q';  // the CRC no longer matches
  TMemoryStream Stream(Package(Zip));
  TClientPrintJobParser Parser(Stream);
  std::string Path;
  Parser.ExtractJobFile(Path, "1,1,good.txt");
  try {
    Parser.ExtractJobFile(Path, "2,1,bad.txt");
    ADD_FAILURE() << "a damaged entry was extracted";
  } catch (const std::runtime_error& E) {
    EXPECT_EQ(
        std::string(E.what()).rfind("Invalid ClientPrintJob: The PrintFileGroup is corrupt: ", 0),
        0u)
        << E.what();
  }
  EXPECT_FALSE(std::filesystem::exists(Parser.JobFolder() + "/2,1,bad.txt"));
  EXPECT_TRUE(std::filesystem::exists(Parser.JobFolder() + "/1,1,good.txt"));
}

// As the dispatcher hands it over: a window over the connection's buffer
// file. The file's name is gone before the job files are written, and the
// buffer's position is left where it was.
TEST(ClientPrintJobParserTest, ReadsInPlaceFromTheBufferFileAfterItsNameIsGone) {
  TTempSandbox Sandbox;
  std::string Big(300000, '\0');
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>((I * 131) >> 3);
  for (const bool Raw : {false, true}) {
    const std::string Data =
        Raw ? "PCC=2|" + Big : MakeZip({{"2,1,small.txt", "small"}, {"1,2,big.bin", Big}});
    const std::string BufferName = Sandbox.Dir() / "buffer";
    test::WriteFile(BufferName, test::JobFrame(Package(Data, R"({"type":1,"name":"Office"})")));
    TFileStream Buffer(BufferName, TFileStream::TMode::fmOpenRead);
    TKorFileStream Payload(Buffer, 4, static_cast<int32_t>(Buffer.Size() - 10));
    TClientPrintJobParser Parser(Payload);
    // From here on only the open descriptor leads to the data, so extraction cannot open the file
    // by name again.
    ASSERT_EQ(unlink(BufferName.c_str()), 0);
    EXPECT_EQ(Parser.PrinterInfo().IsSpoolerTarget(), true);

    // Position 3 is an arbitrary place before the payload. Extraction must neither start from the
    // current position nor leave it moved, which the check after the loop confirms for both kinds
    // of job.
    Buffer.Seek(3, TSeekOrigin::soBeginning);
    std::vector<std::string> Written;
    for (const auto& File : Parser.Files()) {
      std::string Path;
      Parser.ExtractJobFile(Path, File.Name);
      Written.push_back(ReadFile(Path));
    }
    EXPECT_EQ(Buffer.Position(), 3);
    if (Raw) {
      ASSERT_EQ(Written.size(), 1u);
      EXPECT_EQ(Parser.Files()[0].Copies, 2);
      EXPECT_TRUE(Written[0] == Big);
    } else {
      ASSERT_EQ(Written.size(), 2u);
      // big.bin is the second entry in the archive but has position 1, so it is listed and written
      // first.
      EXPECT_EQ(Parser.Files()[0].Name, "1,2,big.bin");
      EXPECT_TRUE(Written[0] == Big);
      EXPECT_EQ(Written[1], "small");
    }
  }
}

// ---- Budgets

std::string RefusalWithin(const std::string& Payload, const TPrintLimits& Limits) {
  TMemoryStream Stream(Payload);
  try {
    TClientPrintJobParser Parser(Stream, Limits);
  } catch (const std::runtime_error& E) {
    return E.what();
  }
  return {};
}

// What is on disk under the sandbox besides the private folder itself and
// empty job folders (the print job's run removes those).
std::vector<std::string> FilesLeft(const TTempSandbox& Sandbox) {
  std::vector<std::string> Files;
  for (const auto& Name : Sandbox.Everything())
    if (!std::filesystem::is_directory(Sandbox.Dir() / Name)) Files.push_back(Name);
  return Files;
}

TEST(ClientPrintJobParserTest, BudgetsRefusePackagesWhileTheyAreParsed) {
  TTempSandbox Sandbox;
  const TPrintLimits Defaults;
  TPrintLimits Small;
  // 1 << 20 is 1 MiB. The 2 MiB of Noise are stored uncompressed, so they pass this limit while
  // their compression ratio stays at 1.
  Small.MaxExtractedBytes = 1 << 20;
  std::vector<test::TZipEntry> Many;
  for (int I = 1; I <= 3000; ++I) Many.push_back({std::to_string(I) + ",1,f.txt", "x"});
  std::string Noise(2 << 20, '\0');
  for (size_t I = 0; I < Noise.size(); ++I) Noise[I] = static_cast<char>((I * 7919) >> 5);
  const std::string Copies =
      "Invalid ClientPrintJob: 2000000000 copies asked; at most 999 are "
      "allowed (setting MaxCopies)";
  // Each refusal must come from the constructor, before any file is extracted. The gigabyte of
  // zeros is therefore judged by the sizes in the archive, without being unpacked, and the 17 MiB
  // description is refused for its size although its JSON is well formed.
  const struct {
    const char* Case;
    std::string Payload;
    TPrintLimits Limits;
    std::string Refusal;
  } Cases[] = {
      {"a 17 MiB description",
       Package("data", R"({"type":0,"pad":")" + std::string(17 << 20, 'x') + R"("})"), Defaults,
       "Invalid ClientPrintJob: The printer description is larger than 16 MiB (setting "
       "MaxDescriptionMiB)"},
      {"2,000,000,000 raw copies", Package("PCC=2000000000|data"), Defaults, Copies},
      {"2,000,000,000 copies of a file", Package(MakeZip({{"1,2000000000,a.txt", "a"}})), Defaults,
       Copies},
      {"3,000 entries", Package(MakeZip(Many)), Defaults,
       "Invalid ClientPrintJob: The package holds more than 100 files (setting "
       "MaxPackageEntries)"},
      {"only skipped entries", Package(MakeZip({{"sub/1,1,a.txt", "a"}, {"dir/", ""}})), Defaults,
       "Invalid ClientPrintJob: The PrintFileGroup holds no file to print"},
      {"a gigabyte of zeros", Package(test::MakeRunZip({{"1,1,zeros.bin", "", 0, 1 << 30}})),
       Defaults,
       "Invalid ClientPrintJob: The package's files expand more than 100 times their compressed "
       "size (setting MaxCompressionRatio)"},
      {"files beyond the extraction limit",
       Package(MakeZip({{"1,1,a.bin", Noise, true}, {"2,1,b.bin", "b"}})), Small,
       "Invalid ClientPrintJob: The package's files are larger than 1 MiB (setting "
       "MaxExtractedMiB)"},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(RefusalWithin(Case.Payload, Case.Limits), Case.Refusal) << Case.Case;
  EXPECT_EQ(FilesLeft(Sandbox), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(Sandbox.Private()))
      << ::testing::PrintToString(Sandbox.Everything());

  // Each limit is the setting's, not a constant.
  TPrintLimits Wide;
  // Both limits are set to exactly what the packages ask for, so a value equal to the limit is
  // accepted. 2,000,000,000 still fits a signed 32-bit number.
  Wide.MaxCopies = 2000000000;
  Wide.MaxPackageEntries = 3000;
  TMemoryStream Raw(Package("PCC=2000000000|data"));
  EXPECT_EQ(TClientPrintJobParser(Raw, Wide).Files().at(0).Copies, 2000000000);
  TMemoryStream Zip(Package(MakeZip(Many)));
  EXPECT_EQ(TClientPrintJobParser(Zip, Wide).Files().size(), 3000u);
}

// Sizes an archive declares can lie: the bytes really written are counted,
// and the file that passes a limit is removed.
TEST(ClientPrintJobParserTest, ExtractionCountsTheBytesReallyWritten) {
  TTempSandbox Sandbox;
  std::string Zip = test::MakeRunZip({{"1,1,liar.bin", "", 0, 64 << 20}});
  // The uncompressed size, 64 MiB, in the local and the central header,
  // becomes 1000 bytes.
  const std::string Real = test::Le32(64 << 20), Lie = test::Le32(1000);
  // Stepping 4 bytes on after each replacement continues the search behind the new value. The
  // replacement has the same length, so no offset in the archive moves.
  for (size_t At = 0; (At = Zip.find(Real, At)) != std::string::npos; At += 4)
    Zip.replace(At, 4, Lie);
  TMemoryStream Stream(Package(Zip));
  // With 1000 bytes declared the package passes the constructor's checks. Only the count kept
  // during extraction can notice the 64 MiB, of which the deflated zeros take up roughly a
  // thousandth.
  TClientPrintJobParser Parser(Stream);
  std::string Path;
  try {
    Parser.ExtractJobFile(Path, "1,1,liar.bin");
    ADD_FAILURE() << "a lying entry was extracted whole";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(),
                 "Invalid ClientPrintJob: The package's files expand more than 100 times their "
                 "compressed size (setting MaxCompressionRatio)");
  }
  EXPECT_EQ(FilesLeft(Sandbox), std::vector<std::string>{});
}

// A disk that fills while a file is written: a clear error and no part of
// the file left. The disk is a small tmpfs (the tests run as root).
TEST(ClientPrintJobParserTest, AFullDiskFailsTheFileAndLeavesNothing) {
  TTempSandbox Sandbox;
  const std::string Disk = Sandbox.Dir() / "disk";
  std::filesystem::create_directory(Disk);
  // The disk holds 1 MiB, and the jobs below need 4 MiB as a ZIP file and 2 MiB as raw data, so
  // neither can be written whole. Without the right to mount, the test is skipped.
  if (mount("tmpfs", Disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  // From here on the temporary folder is the small disk. The old value returns when Tmp is
  // destroyed at the end of the test, before the sandbox goes.
  test::TScopedEnv Tmp("TMPDIR", Disk.c_str());
  const std::string Zip = test::MakeRunZip({{"1,1,big.txt", "", 'z', 4 << 20}});
  for (const bool Raw : {false, true}) {
    TMemoryStream Stream(Package(Raw ? std::string(2 << 20, 'r') : Zip));
    TClientPrintJobParser Parser(Stream);
    std::string Path;
    try {
      Parser.ExtractJobFile(Path, Parser.Files().at(0).Name);
      ADD_FAILURE() << "written into a full disk";
    } catch (const std::runtime_error& E) {
      const std::string Text = E.what();
      // The name between the two fixed parts of the message differs between the two jobs, so start
      // and end are checked separately.
      EXPECT_EQ(Text.rfind("The disk of the temporary folder is full: the job file \"", 0), 0u)
          << Text;
      EXPECT_NE(Text.find("\" could not be written"), std::string::npos) << Text;
    }
    std::vector<std::string> Left;
    // The parser still exists here, so its folders may remain; only files count as left over.
    for (const auto& E : std::filesystem::recursive_directory_iterator(Disk))
      if (!E.is_directory()) Left.push_back(E.path().string());
    EXPECT_EQ(Left, std::vector<std::string>{}) << (Raw ? "raw" : "zip");
  }
  // The disk must be off before the sandbox is removed, because a mount point cannot be deleted.
  // MNT_DETACH takes it out of the tree at once even if something still uses it.
  umount2(Disk.c_str(), MNT_DETACH);
}

TEST(ClientPrintJobParserTest, AnHtmlFilesResourcesLieBesideItUntilTheParserGoes) {
  TTempSandbox Sandbox;
  std::string Folder, Html;
  {
    // Beside an HTML file, entries in subfolders are its resources and keep their relative paths.
    // Names with "..", an empty part, "." or a backslash are passed over without refusing the
    // package, and the empty "folder/" is not created.
    TMemoryStream Payload(Package(MakeZip({{"1,1,page.html", "<img src=img/a.png>"},
                                           {"img/a.png", "PNG"},
                                           {"css/deep/x.css", "p{}"},
                                           {"img/../../up.png", "x"},
                                           {"img//b.png", "x"},
                                           {"./c.png", "x"},
                                           {"img\\d.png", "x"},
                                           {"folder/", ""}})));
    TClientPrintJobParser Parser(Payload);
    ASSERT_EQ(Parser.Files().size(), 1u);  // resources are not files to print
    Folder = Parser.JobFolder();
    // Asking for the page alone brings its resources too. css/deep/x.css is written although the
    // page does not mention it, so the archive decides and not the HTML.
    Parser.ExtractJobFile(Html, "1,1,page.html");
    EXPECT_EQ(ReadFile(Folder + "/img/a.png"), "PNG");
    EXPECT_EQ(ReadFile(Folder + "/css/deep/x.css"), "p{}");
    std::string Private = Sandbox.Private().substr(Sandbox.Dir().Path().size() + 1);
    const std::string Job = Folder.substr(Sandbox.Dir().Path().size() + 1);
    // Lists all that may exist at this point, so a resource written under an unexpected name,
    // inside the job folder or above it, fails the test. Private ends with a slash here, hence the
    // one added to Found.
    for (const auto& Found : Sandbox.Everything())
      EXPECT_TRUE(Found + "/" == Private || Found == Job || Found == Job + "/1,1,page.html" ||
                  Found == Job + "/img" || Found == Job + "/img/a.png" || Found == Job + "/css" ||
                  Found == Job + "/css/deep" || Found == Job + "/css/deep/x.css")
          << Found;
    ::unlink(Html.c_str());
  }
  // The resources and their folders go with the parser, the job folder too.
  EXPECT_FALSE(std::filesystem::exists(Folder));
}

}  // namespace
}  // namespace zelvio
