// The one rule for whole numbers: written with or without a point or an
// exponent, a number without a fraction is that number; anything else is
// of another type. And the typed members read with it: a member absent or
// of another type is the default.
#include <gtest/gtest.h>

#include "core/JsonMembers.h"
#include "core/JsonNumbers.h"

namespace zelvio {
namespace {

TEST(JsonNumbersTest, AWholeNumberIsOneHoweverItIsWritten) {
  const struct {
    const char* Json;
    std::optional<int64_t> Whole;
  } Cases[] = {
      {"2", 2},
      {"2.0", 2},
      {"-3.0", -3},
      {"2e0", 2},
      {"1E3", 1000},
      {"0.0", 0},
      {"-0.0", 0},
      {"1.9", std::nullopt},
      {"-0.5", std::nullopt},
      {"1e-3", std::nullopt},
      {"18446744073709551615", std::nullopt},  // beyond 64 bits signed
      {"9223372036854775807", INT64_MAX},
      {"1e19", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"\"2\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[2]", std::nullopt},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(JsonWholeNumber(nlohmann::json::parse(C.Json)), C.Whole) << C.Json;
    EXPECT_EQ(JsonWholeNumber(nlohmann::ordered_json::parse(C.Json)), C.Whole) << C.Json;
  }
}

TEST(JsonNumbersTest, A32BitMemberTakesItsDefaultWhenMissingOfAnotherTypeOrTooLarge) {
  const auto Object = nlohmann::json::parse(
      R"({"a": 7.0, "b": 1.9, "c": 2147483647, "d": 2147483648, "e": -2147483648.0, "f": "7"})");
  EXPECT_EQ(JsonWholeInt32(Object, "a", -1), 7);
  EXPECT_EQ(JsonWholeInt32(Object, "b", -1), -1);
  EXPECT_EQ(JsonWholeInt32(Object, "c", -1), INT32_MAX);
  EXPECT_EQ(JsonWholeInt32(Object, "d", -1), -1);
  EXPECT_EQ(JsonWholeInt32(Object, "e", -1), INT32_MIN);
  EXPECT_EQ(JsonWholeInt32(Object, "f", -1), -1);
  EXPECT_EQ(JsonWholeInt32(Object, "missing", -1), -1);
  EXPECT_EQ(JsonWholeInt32(nlohmann::json::array({1}), "a", -1), -1);
}

TEST(JsonNumbersTest, TextAndFlagMembersTakeTheirDefaultWhenMissingOrOfAnotherType) {
  const auto Object = nlohmann::ordered_json::parse(
      R"({"s": "text", "e": "", "n": 7, "t": true, "f": false, "z": null, "o": {"s": "in"}})");
  EXPECT_EQ(JsonStringMember(Object, "s"), "text");
  EXPECT_EQ(JsonStringMember(Object, "e", "default"), "");
  for (const char* Key : {"n", "t", "z", "o", "missing"})
    EXPECT_EQ(JsonStringMember(Object, Key, "default"), "default") << Key;
  EXPECT_EQ(JsonStringMember(Object, "missing"), "");
  EXPECT_TRUE(JsonBoolMember(Object, "t"));
  EXPECT_FALSE(JsonBoolMember(Object, "f", true));
  for (const char* Key : {"s", "n", "z", "missing"}) {
    EXPECT_TRUE(JsonBoolMember(Object, Key, true)) << Key;
    EXPECT_FALSE(JsonBoolMember(Object, Key)) << Key;
  }
  // Only an object has members.
  for (const char* Json : {R"(["s"])", R"("s")", "null", "7"}) {
    const auto Other = nlohmann::json::parse(Json);
    EXPECT_EQ(JsonStringMember(Other, "s", "default"), "default") << Json;
    EXPECT_TRUE(JsonBoolMember(Other, "s", true)) << Json;
  }
}

}  // namespace
}  // namespace zelvio
