// The metadata trailer of the job files with print options.
#include <gtest/gtest.h>

#include "printjobs/MetadataTrailer.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

// The cast to unsigned keeps the shifts plain bit moves for negative lengths too: -5 becomes
// 0xFFFFFFFB and is stored as FB FF FF FF, lowest byte first.
std::string LittleEndian32(int32_t Value) {
  const auto U = static_cast<uint32_t>(Value);
  return {static_cast<char>(U & 0xFF), static_cast<char>((U >> 8) & 0xFF),
          static_cast<char>((U >> 16) & 0xFF), static_cast<char>((U >> 24) & 0xFF)};
}

// Document bytes, the JSON text and its length M (given, or the text's own).
std::string WithTrailer(const std::string& Document, const std::string& Json,
                        std::optional<int32_t> M = std::nullopt) {
  // M changes only the stored number, not the JSON before it, so a row can claim a length that
  // disagrees with the text.
  return Document + Json + LittleEndian32(M ? *M : static_cast<int32_t>(Json.size()));
}

TEST(MetadataTrailerTest, RefusesBadTrailersWithTheKindsPrefix) {
  // The brackets balance, so this is well-formed JSON and can be refused only for its depth.
  const std::string Deep = std::string(300, '[') + std::string(300, ']');
  // With "%PDF" and "{}" there are 6 bytes before the length field, so a claim of 7 reaches one
  // byte past the start. A claim of 1 would leave "}" to parse, yet the row expects the metadata
  // error and not a parse error: the length is refused first.
  const struct {
    std::string Bytes;
    std::string Error;  // the start of the error text; empty when read
  } Cases[] = {
      {WithTrailer("%PDF-1.4 body", "{}", 1), "Invalid WPDF file: Invalid metadata"},
      {WithTrailer("%PDF", "{}", 0), "Invalid WPDF file: Invalid metadata"},
      {WithTrailer("%PDF", "{}", -5), "Invalid WPDF file: Invalid metadata"},
      {WithTrailer("%PDF", "{}", 7), "Invalid WPDF file: Invalid metadata"},  // beyond the file
      {"{}", "Invalid WPDF file: Invalid metadata"},                          // no room for M
      {WithTrailer("%PDF", "{\"a\":"), "Invalid WPDF file: [json.exception.parse_error"},
      {WithTrailer("%PDF", "  "), "Invalid WPDF file: [json.exception.parse_error"},
      {WithTrailer("%PDF", "[1,2]"), "Invalid WPDF file: the metadata is not a JSON object"},
      {WithTrailer("%PDF", "\"text\""), "Invalid WPDF file: the metadata is not a JSON object"},
      {WithTrailer("%PDF", "{\"a\":\"\xff\"}"), "Invalid WPDF file: [json.exception.parse_error"},
      {WithTrailer("%PDF", "{\"a\":" + Deep + "}"),
       "Invalid WPDF file: the metadata nests too deep"},
      {WithTrailer("%PDF", "{}"), ""},
      {WithTrailer("", "{}"), ""},  // the whole file is the trailer
  };
  TTempDir Dir;
  for (const auto& Case : Cases) {
    WriteFile(Dir / "job.wpdf", Case.Bytes);
    std::string Error;
    try {
      TMetadataTrailer Trailer(Dir / "job.wpdf", "Invalid WPDF file: ");
    } catch (const std::runtime_error& E) {
      Error = E.what();
    }
    // An empty expectation needs its own branch, since every text starts with the empty string and
    // a wrongly refused file would pass the prefix check.
    if (Case.Error.empty())
      EXPECT_EQ(Error, "") << Case.Bytes;
    else
      EXPECT_EQ(Error.rfind(Case.Error, 0), 0u) << Case.Bytes << " -> " << Error;
    // A job file already in memory reads the same.
    std::string MemoryError;
    try {
      TMetadataTrailer::FromBytes(Case.Bytes, "Invalid WPDF file: ");
    } catch (const std::runtime_error& E) {
      MemoryError = E.what();
    }
    // The whole texts are compared here, so both ways of reading must agree even on the parser's
    // wording after the checked prefix.
    EXPECT_EQ(MemoryError, Error) << Case.Bytes;
  }
}

TEST(MetadataTrailerTest, TypedMembersTakeTheirDefaultWhenAbsentOrOfAnotherType) {
  TTempDir Dir;
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and what follows; a plain literal would end there. The braces
  // in the document show that the split comes from the stored length, not from a search for JSON.
  const std::string Document = "%PDF-1.7\n\x00\x01 binary {\"not\":\"this\"}"s;
  WriteFile(Dir / "job.wdoc",
            WithTrailer(Document,
                        R"({"copies":3,"big":4294967296,"neg":-2,"scale":1.5,"from":2.0,"exp":3e2,)"
                        R"("collate":true,"range":"2-3,1","text_number":"7","flag":1})"));
  TMetadataTrailer T(Dir / "job.wdoc", "Invalid WDOC file: ");
  EXPECT_EQ(T.DocumentLength(), Document.size());
  EXPECT_EQ(T.Int("copies"), 3);
  EXPECT_EQ(T.Int("neg"), -2);
  // 4294967296 is 2^32, which cut to 32 bits would give 0; the default 9 tells the two apart.
  EXPECT_EQ(T.Int("big", 9), 9);    // beyond 32 bits
  EXPECT_EQ(T.Int("scale", 9), 9);  // not a whole number
  EXPECT_EQ(T.Int("from", 9), 2);   // a whole number written with a point
  EXPECT_EQ(T.Int("exp", 9), 300);
  EXPECT_EQ(T.Int("text_number", 9), 9);  // a text is not a number
  EXPECT_EQ(T.Int("absent", 9), 9);
  EXPECT_EQ(T.Float("scale"), 1.5);
  EXPECT_EQ(T.Float("copies"), 3.0);
  EXPECT_TRUE(T.Bool("collate"));
  EXPECT_FALSE(T.Bool("flag"));  // 1 is not true
  EXPECT_EQ(T.String("range"), "2-3,1");
  EXPECT_EQ(T.String("copies", "d"), "d");
}

TEST(MetadataTrailerTest, PasswordIsDecryptedOnlyWhenGivenAndADecrypterIsSet) {
  TTempDir Dir;
  auto Decrypt = [](const std::string& Encrypted) { return "clear:" + Encrypted; };
  // The return type is spelled out because a lambda that only throws would otherwise return void.
  auto Failing = [](const std::string&) -> std::string {
    throw std::runtime_error("bad envelope");
  };
  WriteFile(Dir / "a.wxls", WithTrailer("doc", R"({"password":"Zm9v"})"));
  WriteFile(Dir / "b.wxls", WithTrailer("doc", R"({"password":""})"));
  WriteFile(Dir / "c.wxls", WithTrailer("doc", R"({"password":5})"));
  const TMetadataTrailer A(Dir / "a.wxls", "Invalid WXLS file: ");
  EXPECT_EQ(A.Password(Decrypt), "clear:Zm9v");
  // Without a decrypter the caller gets no password at all, rather than the encrypted text.
  EXPECT_EQ(A.Password(nullptr), std::nullopt);
  EXPECT_EQ(TMetadataTrailer(Dir / "b.wxls", "").Password(Decrypt), std::nullopt);
  EXPECT_EQ(TMetadataTrailer(Dir / "c.wxls", "").Password(Decrypt), std::nullopt);
  try {
    // A was built without trouble, so decryption errors surface only in this call, with the prefix
    // given to the constructor put before them.
    A.Password(Failing);
    ADD_FAILURE() << "a failed decryption gave a password";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Invalid WXLS file: bad envelope");
  }
}

}  // namespace
}  // namespace zelvio::test
