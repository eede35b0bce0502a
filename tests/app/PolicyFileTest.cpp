// The administrator's policy file: what it says, and the safest choices
// when it cannot be used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/PolicyFile.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

// Nothing writes policy.json into the fresh folder, so absence alone must leave every choice with
// the user. A file that exists but cannot be used is the opposite case: it counts as in force.
TEST(PolicyFile, AMissingFileIsNoPolicy) {
  test::TTempDir Dir;
  const TPolicy P = ReadPolicy(Dir / "policy.json");
  EXPECT_FALSE(P.InForce());
  EXPECT_FALSE(P.RefuseUnknownSites);
  EXPECT_TRUE(P.DisabledFeatures.empty());
}

TEST(PolicyFile, ReadsSitesFeaturesAndSettingsWithSiteKeysNormalised) {
  test::TTempDir Dir;
  test::WriteFile(Dir / "policy.json", R"({
    "AllowedSites": ["https://Intranet.Example:443", "shop.example:8443"],
    "BlockedSites": ["ads.example"],
    "AskAboutUnknownSites": false,
    "ListenOnNetworkAllowed": false,
    "PlainProbeAllowed": false,
    "DisabledFeatures": ["serial_sessions", "office_documents"],
    "Settings": {"MaxPages": 16, "ShowJobErrors": false}
  })");
  const TPolicy P = ReadPolicy(Dir / "policy.json");
  EXPECT_TRUE(P.InForce());
  EXPECT_EQ(P.Error, "");
  // The first key loses its scheme, its capitals and the default port 443; 8443 is not a default,
  // so it stays part of the second key.
  EXPECT_EQ(P.AllowedSites, (std::vector<std::string>{"intranet.example", "shop.example:8443"}));
  EXPECT_EQ(P.BlockedSites, std::vector<std::string>{"ads.example"});
  // The file says what is allowed, the struct what is refused, so each false in the JSON turns
  // into a true here.
  EXPECT_TRUE(P.RefuseUnknownSites);
  EXPECT_TRUE(P.ForbidListenOnNetwork);
  EXPECT_TRUE(P.ForbidPlainProbe);
  EXPECT_TRUE(P.Disabled("serial_sessions"));
  EXPECT_TRUE(P.Disabled("office_documents"));
  EXPECT_FALSE(P.Disabled("scanning"));
  EXPECT_EQ(P.Limits.at("MaxPages"), 16);
  // Limits holds numbers, so the JSON false is read back as 0.
  EXPECT_EQ(P.Limits.at("ShowJobErrors"), 0);
}

TEST(PolicyFile, APolicyThatCannotBeUsedKeepsToTheSafestChoicesAndSaysWhy) {
  test::TTempDir Dir;
  struct TCase {
    std::string Text, Why;
  };
  // Why is only a fragment searched for in Error, so the wording around it may change freely.
  const std::vector<TCase> Cases = {
      {"{not json", "is not a JSON object"},
      {"[1, 2]", "is not a JSON object"},
      {R"({"AllowedSites": "shop.example"})", "\"AllowedSites\" is not a list"},
      {R"({"AllowedSites": ["*.shop.example"]})", "wildcards"},
      {R"({"DisabledFeatures": ["teleport"]})", "unknown feature \"teleport\""},
      {R"({"AskAboutUnknownSites": "no"})", "is not true or false"},
      {R"({"Settings": {"MaxPages": "many"}})", "\"MaxPages\" is not a whole number"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    test::WriteFile(Dir / "policy.json", C.Text);
    const TPolicy P = ReadPolicy(Dir / "policy.json");
    // Still in force although unusable: otherwise a typing mistake in the file would lift every
    // restriction.
    EXPECT_TRUE(P.InForce());
    EXPECT_NE(P.Error.find(C.Why), std::string::npos) << P.Error;
    EXPECT_TRUE(P.RefuseUnknownSites);
    EXPECT_TRUE(P.ForbidListenOnNetwork);
    EXPECT_TRUE(P.ForbidPlainProbe);
    // A hand-written list: a feature constant added later is checked only once it is named here
    // too.
    for (const char* F :
         {FeatureSerialSessions, FeatureScanning, FeatureSerialPrinter, FeatureParallelPrinter,
          FeatureNetworkPrinter, FeatureUserSelectedPrinter, FeatureOfficeDocuments})
      EXPECT_TRUE(P.Disabled(F)) << F;
  }
  // Root reads files whatever their mode bits, so mode 0 would not produce the error.
  if (::geteuid() != 0) {
    // Written before the chmod, which would block writing as well; the text is a JSON object, so
    // the expected error comes from reading, not parsing.
    test::WriteFile(Dir / "policy.json", "{}");
    ::chmod((Dir / "policy.json").c_str(), 0);
    EXPECT_NE(ReadPolicy(Dir / "policy.json").Error.find("cannot read"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelvio
