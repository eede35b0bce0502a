// The print job group: checks of the group and its metadata, and each job's
// package read from its own place in the jobs area, never outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/KorFileStream.h"
#include "printjobs/ClientPrintJobGroupParser.h"
#include "support/Packages.h"

namespace zelvio {
namespace {

using test::Group;
using test::Le32;
using test::Package;
using test::TTempSandbox;

// Feeds hand-built groups to TClientPrintJobGroupParser, from memory or through a window over a
// file, and compares the refusal texts and what the jobs extract. Checks come in two stages: the
// constructor refuses a bad head, bad metadata or a wrong count, while GetJob refuses a single job
// for its bounds, its package or a limit. This helper covers the first stage; JobRefusal covers
// the second and needs a parser that was already built. Both turn a runtime_error into its text
// and return an empty string for success, so one table can hold good and bad cases.
std::string RefusalOf(const std::string& Payload) {
  TMemoryStream Stream(Payload);
  try {
    TClientPrintJobGroupParser Parser(Stream);
  } catch (const std::runtime_error& E) {
    return E.what();
  }
  return {};
}

// An accepted job is dropped as soon as GetJob returns it, so only the refusal text counts here.
// Tests that need the job's files call GetJob themselves and keep the result.
std::string JobRefusal(TClientPrintJobGroupParser& Parser, int32_t Index) {
  try {
    Parser.GetJob(Index);
  } catch (const std::runtime_error& E) {
    return E.what();
  }
  return {};
}

// A payload is a 4-byte count, a 4-byte length J of the jobs area, the area itself and then the
// JSON metadata. "shorter than its head" has 4 + 3 = 7 bytes where the two numbers need 8. The
// count must equal the length of the metadata array: 2 against one object, 2 against three and -1
// against none share one message, while 0 against an empty array is a valid group.
TEST(ClientPrintJobGroupParserTest, RefusesBadGroupsWithTheirMessages) {
  const std::string Indexes = "Invalid ClientPrintJobGroup: The data indexes are not consistent";
  const std::string Json = "Invalid ClientPrintJobGroup: JSON data is not valid: ";
  const std::string Job = Package("abc");
  // These bounds need not match the package, because the constructor wants both members present
  // but leaves their values to GetJob.
  const std::string One = R"([{"startIndex":0,"endIndex":9}])";
  const struct {
    const char* Case;
    std::string Payload;
    std::string Refusal;
  } Cases[] = {
      {"shorter than its head", Le32(1) + "abc", Indexes},
      {"negative J", Le32(1) + Le32(-1) + One, Indexes},
      {"J past the payload", Le32(1) + Le32(100) + Job + One, Indexes},
      {"empty metadata", Group(1, Job, ""), Json + "the metadata is empty"},
      {"blank metadata", Group(1, Job, "  \n"), Json + "the metadata is empty"},
      {"object metadata", Group(1, Job, R"({"startIndex":0,"endIndex":9})"),
       Json + "the metadata is not an array of JSON objects"},
      {"array of numbers", Group(1, Job, "[1]"),
       Json + "the metadata is not an array of JSON objects"},
      {"deep metadata", Group(1, Job, std::string(5000, '[')),
       Json + "the metadata is nested deeper than 256 levels"},
      {"count above the metadata", Group(2, Job, One),
       "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value"},
      {"count below the metadata",
       Group(2, Job,
             "[" + std::string(R"({"startIndex":0,"endIndex":9},)") +
                 R"({"startIndex":0,"endIndex":9},{"startIndex":0,"endIndex":9}])"),
       "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value"},
      {"negative count", Group(-1, Job, "[]"),
       "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value"},
      {"no endIndex", Group(1, Job, R"([{"startIndex":0}])"),
       "Invalid ClientPrintJobGroup: JSON metadata is not complete"},
      {"no startIndex", Group(1, Job, R"([{"endIndex":9}])"),
       "Invalid ClientPrintJobGroup: JSON metadata is not complete"},
      {"empty group", Group(0, "", "[]"), ""},
      {"valid", Group(1, Job, One), ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(RefusalOf(Case.Payload), Case.Refusal) << Case.Case;
  // The text after the prefix is the JSON library's own, so only the start is compared. With
  // position 0, rfind can match nowhere but at the beginning, and a result of 0 means "starts
  // with".
  const std::string Broken = RefusalOf(Group(1, Job, "[{"));
  EXPECT_EQ(Broken.rfind(Json + "[json.exception.parse_error.101]", 0), 0u) << Broken;
}

TEST(ClientPrintJobGroupParserTest, EachJobIsReadFromItsOwnPlace) {
  TTempSandbox Sandbox;
  const std::string First = Package("PCC=2|first", R"({"type":0})");
  const std::string Second = Package(test::MakeZip({{"1,3,a.txt", "second"}}), R"({"type":5})");
  // Padding before, between and after the packages: only the bounds count.
  const std::string Area = "##" + First + "%%%" + Second + "&";
  // Bounds count from the first byte of the jobs area, and endIndex is the last byte of the
  // package, not the one after it. "##" puts the first package at 2; if it were 30 bytes long it
  // would end at 2 + 30 - 1 = 31. The three "%" then fill 32 to 34, and the second package starts
  // at E0 + 4 = 35.
  const int32_t S0 = 2, E0 = S0 + static_cast<int32_t>(First.size()) - 1;
  const int32_t S1 = E0 + 4, E1 = S1 + static_cast<int32_t>(Second.size()) - 1;
  // The second object names endIndex first and carries an unknown member: neither the order nor
  // extra members may matter.
  const std::string Metadata = R"([{"startIndex":)" + std::to_string(S0) + R"(,"endIndex":)" +
                               std::to_string(E0) + R"(},{"endIndex":)" + std::to_string(E1) +
                               R"(,"startIndex":)" + std::to_string(S1) + R"(,"extra":true}])";
  TMemoryStream Stream(Group(2, Area, Metadata));
  TClientPrintJobGroupParser Parser(Stream);
  EXPECT_EQ(Parser.Count(), 2);
  ASSERT_EQ(Parser.Jobs().size(), 2u);
  EXPECT_EQ(Parser.Jobs()[1].StartIndex, S1);
  EXPECT_EQ(Parser.Jobs()[1].EndIndex, E1);

  // Later jobs first: each job finds its own bytes whatever was read before.
  auto Job1 = Parser.GetJob(1);
  auto Job0 = Parser.GetJob(0);
  EXPECT_EQ(Job0->FileType(), ftRaw);
  // The two kinds of job carry their copies differently: a raw job in the prefix "PCC=2|", a ZIP
  // job in the second field of the entry name, here the 3 of "1,3,a.txt".
  EXPECT_EQ(Job0->Files()[0].Copies, 2);
  EXPECT_TRUE(Job0->PrinterInfo().IsSpoolerTarget());
  ASSERT_EQ(Job1->FileType(), ftZIP);
  EXPECT_EQ(Job1->Files()[0].Copies, 3);
  std::string Path0, Path1;
  Job0->ExtractJobFile(Path0, "raw");
  Job1->ExtractJobFile(Path1, "1,3,a.txt");
  EXPECT_EQ(test::ReadFile(Path0), "first");
  EXPECT_EQ(test::ReadFile(Path1), "second");
}

TEST(ClientPrintJobGroupParserTest, BadJobsAreRefusedOneByOne) {
  TTempSandbox Sandbox;
  const std::string Good = Package("good");
  const std::string Area = Good + "0123";  // 4 bytes past the good package
  const int32_t J = static_cast<int32_t>(Area.size());
  const int32_t GoodEnd = static_cast<int32_t>(Good.size()) - 1;
  const std::string Outside =
      "Invalid ClientPrintJobGroup: The job's bounds lie outside the jobs area";
  const std::string Reversed =
      "Invalid ClientPrintJobGroup: The job's endIndex is below its startIndex";
  // The last usable endIndex is J - 1, so J itself is already outside. 4294967296 does not fit 32
  // bits and is read as 0, which leaves bytes 0 to 0: one byte, too few for a package's own 4-byte
  // length. Bounds 0 to 5 give six bytes, the length 4 and only two bytes of "good". The last case
  // reads the digits "0123" as a length, 858927408, with nothing behind it. Messages starting
  // "Invalid ClientPrintJob:" come from the package's checks, after the group's bounds were
  // accepted.
  const struct {
    const char* Case;
    std::string Bounds;
    std::string Refusal;
  } Cases[] = {
      {"good", R"("startIndex":0,"endIndex":)" + std::to_string(GoodEnd), ""},
      {"starts before the area", R"("startIndex":-1,"endIndex":3)", Outside},
      {"ends at the area's end", R"("startIndex":0,"endIndex":)" + std::to_string(J), Outside},
      {"ends in the metadata", R"("startIndex":0,"endIndex":)" + std::to_string(J + 10), Outside},
      {"beyond 32 bits counts as 0", R"("startIndex":0,"endIndex":4294967296)",
       "Invalid ClientPrintJob: The data indexes are not consistent"},
      {"ends before it starts", R"("startIndex":5,"endIndex":4)", Reversed},
      {"non-numbers count as 0", R"("startIndex":"0","endIndex":null)",
       "Invalid ClientPrintJob: The data indexes are not consistent"},
      {"shorter than its own N", R"("startIndex":0,"endIndex":5)",
       "Invalid ClientPrintJob: The data indexes are not consistent"},
      {"another job's bytes",
       R"("startIndex":)" + std::to_string(J - 4) + R"(,"endIndex":)" + std::to_string(J - 1),
       "Invalid ClientPrintJob: The data indexes are not consistent"},
  };
  std::string Metadata = "[";
  // A size above 1 means that an object already follows the opening bracket, so every object but
  // the first gets a comma before it.
  for (const auto& Case : Cases) Metadata += (Metadata.size() > 1 ? ",{" : "{") + Case.Bounds + "}";
  Metadata += "]";
  const int32_t Count = static_cast<int32_t>(std::size(Cases));
  TMemoryStream Stream(Group(Count, Area, Metadata));
  // Building the parser must succeed although most of its jobs have bad bounds; an exception here
  // would end the test before any job was asked for.
  TClientPrintJobGroupParser Parser(Stream);
  for (int32_t K = 0; K < Count; ++K)
    EXPECT_EQ(JobRefusal(Parser, K), Cases[K].Refusal) << Cases[K].Case;
  // Valid indexes run from 0 to Count - 1, so Count is the first one too high and -1 the first one
  // too low.
  EXPECT_EQ(JobRefusal(Parser, Count), "ClientPrintJobGroup parsing error: Index overflow");
  EXPECT_EQ(JobRefusal(Parser, -1), "ClientPrintJobGroup parsing error: Index overflow");
  // A refused job leaves the others readable.
  EXPECT_EQ(JobRefusal(Parser, 0), "");
}

TEST(ClientPrintJobGroupParserTest, JobOfAGroupReadsInPlaceFromTheBufferFile) {
  TTempSandbox Sandbox;
  const std::string Big(150000, 'z');
  const std::string Raw = Package("PCC=1|raw job");
  const std::string Zip = Package(test::MakeZip({{"1,1,big.txt", Big}, {"2,1,tail.txt", "tail"}}));
  const std::string Metadata = R"([{"startIndex":0,"endIndex":)" + std::to_string(Raw.size() - 1) +
                               R"(},{"startIndex":)" + std::to_string(Raw.size()) +
                               R"(,"endIndex":)" + std::to_string(Raw.size() + Zip.size() - 1) +
                               "}]";
  const std::string BufferName = Sandbox.Dir() / "buffer";
  test::WriteFile(BufferName, test::GroupFrame(Group(2, Raw + Zip, Metadata)));
  TFileStream Buffer(BufferName, TFileStream::TMode::fmOpenRead);
  // The window starts behind the 5 bytes that lead the frame. The metadata's bounds still count
  // from the jobs area within the payload, so they do not change with the place of the payload in
  // the file.
  TKorFileStream Payload(Buffer, 5, static_cast<int32_t>(Buffer.Size() - 10));
  TClientPrintJobGroupParser Parser(Payload);
  auto Job = Parser.GetJob(1);
  // The open descriptor keeps the data readable after the name is gone. Job 1 was opened before
  // this point and job 0 is opened after it, so both ways must read through the stream and not
  // reopen the file by name.
  ASSERT_EQ(unlink(BufferName.c_str()), 0);
  std::string Path;
  Job->ExtractJobFile(Path, "1,1,big.txt");
  // Comparing inside EXPECT_TRUE keeps a failure from printing 150,000 characters twice.
  EXPECT_TRUE(test::ReadFile(Path) == Big);
  Job->ExtractJobFile(Path, "2,1,tail.txt");
  EXPECT_EQ(test::ReadFile(Path), "tail");
  auto First = Parser.GetJob(0);
  First->ExtractJobFile(Path, "raw");
  EXPECT_EQ(test::ReadFile(Path), "raw job");
}

// A group is bounded like one package: its metadata's size, its jobs, the
// files of all its jobs together and what they extract.
TEST(ClientPrintJobGroupParserTest, BudgetsHoldForTheWholeGroup) {
  TTempSandbox Sandbox;
  TPrintLimits Limits;
  // This one limit is checked twice below: against the number of jobs in the metadata, and against
  // the files of the opened jobs added together.
  Limits.MaxPackageEntries = 3;
  Limits.RatioFreeBytes = 0;
  Limits.MaxCompressionRatio = 2;
  const std::string Job = Package("abc");
  const auto Refusal = [&](const std::string& Payload) {
    TMemoryStream Stream(Payload);
    try {
      TClientPrintJobGroupParser Parser(Stream, Limits);
    } catch (const std::runtime_error& E) {
      return std::string(E.what());
    }
    return std::string();
  };
  EXPECT_EQ(Refusal(Group(1, Job, std::string(17 << 20, ' ') + "[]")),
            "Invalid ClientPrintJobGroup: The metadata is larger than 16 MiB (setting "
            "MaxDescriptionMiB)");
  // The count matches the four objects, and the objects have no bounds at all. The expected text
  // shows that the number of jobs is refused before the objects are checked for completeness.
  EXPECT_EQ(Refusal(Group(4, Job, "[{},{},{},{}]")),
            "Invalid ClientPrintJobGroup: The group holds more than 3 jobs (setting "
            "MaxPackageEntries)");

  // Two files, then two more: the second job passes the group's files.
  const std::string Two =
      Package(test::MakeZip({{"1,1,a.txt", "a", true}, {"2,1,b.txt", "b", true}}));
  // 4000 equal letters deflate to far less than half their size, which passes the ratio of 2 set
  // above with no free bytes. The entries of Two are stored uncompressed and stay at a ratio of 1.
  const std::string Text(4000, 't');
  const std::string Packed = Package(test::MakeZip({{"1,1,t.txt", Text}}));
  const std::string Frame = test::GroupFrame({Two, Two, Packed}, "group-01");
  // Cuts the payload out of the frame: 5 bytes go at the front and 10 at the end, 15 in all.
  TMemoryStream Stream(Frame.substr(5, Frame.size() - 15));
  TClientPrintJobGroupParser Parser(Stream, Limits);
  // First must stay alive to the end of the test: its 2 files count against the limit when job 1
  // would make them 4, and its folder is the one that is counted below.
  auto First = Parser.GetJob(0);
  EXPECT_EQ(First->Files().size(), 2u);
  EXPECT_EQ(JobRefusal(Parser, 1),
            "Invalid ClientPrintJobGroup: The group holds more than 3 files (setting "
            "MaxPackageEntries)");
  // The refused job's folder is gone with it.
  size_t Folders = 0;
  for (const auto& E : std::filesystem::directory_iterator(Sandbox.Private()))
    Folders += E.is_directory() ? 1 : 0;
  EXPECT_EQ(Folders, 1u);
  // The jobs' packages keep their own budgets.
  EXPECT_EQ(JobRefusal(Parser, 2),
            "Invalid ClientPrintJob: The package's files expand more than 2 times their "
            "compressed size (setting MaxCompressionRatio)");
}

}  // namespace
}  // namespace zelvio
