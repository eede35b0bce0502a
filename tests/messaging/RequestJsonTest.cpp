// The request parser: the value nlohmann's parser gives, in time linear in
// the text, within its bounds.
#include "messaging/RequestJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace zelvio;

namespace {

TEST(RequestJson, GivesWhatNlohmannGivesWithMembersInWireOrder) {
  const char* const Texts[] = {
      R"({"id":"1","type":"ping","data":"{}"})",
      R"({"z":1,"a":[1,2.5,-3,18446744073709551615,true,false,null],"m":{"y":{},"x":[]}})",
      R"("text")",
      R"([[[]],{"k":[{"n":"\u00e9"}]}])",
      // A key given twice keeps its first place and its last value.
      R"({"a":1,"b":2,"a":{"c":3}})",
  };
  for (const char* Text : Texts) {
    SCOPED_TRACE(Text);
    const auto Ours = ParseRequestJson(Text);
    const auto Theirs = nlohmann::ordered_json::parse(Text);
    EXPECT_EQ(Ours, Theirs);
    EXPECT_EQ(Ours.dump(), Theirs.dump());
  }
}

TEST(RequestJson, RefusesWhatPassesABoundAndWhatIsNoJson) {
  TJsonLimits Small;
  Small.MaxDepth = 3;
  Small.MaxMembers = 2;
  Small.MaxElements = 3;
  struct TCase {
    const char* Text;
    const char* Why;  // null: accepted
  };
  const TCase Cases[] = {
      {R"([[[1]]])", nullptr},
      {R"([[[[1]]]])", "Refused JSON nested deeper than 3 levels"},
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"b":2,"a":3})", nullptr},  // still two members
      {R"({"a":1,"b":2,"c":3})", "Refused a JSON object of more than 2 members"},
      {R"([1,2,3])", nullptr},
      {R"([1,2,3,4])", "Refused a JSON array of more than 3 elements"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    if (Case.Why == nullptr) {
      EXPECT_NO_THROW(ParseRequestJson(Case.Text, Small));
      continue;
    }
    try {
      ParseRequestJson(Case.Text, Small);
      ADD_FAILURE() << "accepted";
    } catch (const EJsonRefused& E) {
      EXPECT_STREQ(E.what(), Case.Why);
    }
  }
  for (const char* Broken : {"not json", R"({"a":)", "", R"({"a" 1})", "[1,]"})
    EXPECT_THROW(ParseRequestJson(Broken), nlohmann::ordered_json::parse_error) << Broken;
}

// nlohmann's ordered object compares every new key with the earlier ones:
// 160,000 keys took seconds. Here, with the bound lifted, they take time in
// proportion to the text.
TEST(RequestJson, ManyKeysCostTimeInProportion) {
  TJsonLimits Lifted;
  Lifted.MaxMembers = 1000000;
  std::string Text = "{";
  for (int I = 0; I < 160000; ++I) Text += (I ? ",\"k" : "\"k") + std::to_string(I) + "\":0";
  Text += "}";
  const auto Began = std::chrono::steady_clock::now();
  const auto Value = ParseRequestJson(Text, Lifted);
  const auto Took = std::chrono::steady_clock::now() - Began;
  EXPECT_EQ(Value.size(), 160000u);
  EXPECT_EQ(Value.begin().key(), "k0");
  EXPECT_EQ((--Value.end()).key(), "k159999");
  std::printf("[ figure ] 160,000 keys (%zu bytes) parsed in %.1f ms\n", Text.size(),
              std::chrono::duration<double, std::milli>(Took).count());
  EXPECT_LT(Took, std::chrono::seconds(2));
}

}  // namespace
