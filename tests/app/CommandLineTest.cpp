/*
 * Checks how ParseCommandLine turns argument lists into option flags, and which arguments it
 * refuses by throwing EBadOption.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zelvio;

namespace {
TOptions Parse(std::vector<const char*> Args) {
  // The parser takes its arguments as main gets them, program name first: {"-v"} becomes
  // {"zelvio", "-v"} with a count of 2.
  Args.insert(Args.begin(), "zelvio");
  return ParseCommandLine(static_cast<int>(Args.size()), Args.data());
}
}  // namespace

TEST(CommandLine, LongShortAndCombinedForms) {
  struct TCase {
    std::vector<const char*> Args;
    bool Version, Reinstall, Debug, Quiet;
  };
  const TCase Cases[] = {
      {{}, false, false, false, false},
      {{"--version"}, true, false, false, false},
      {{"-v"}, true, false, false, false},
      {{"-version"}, true, false, false, false},
      {{"--reinstall-certificates"}, false, true, false, false},
      {{"-c"}, false, true, false, false},
      {{"-d", "--quiet"}, false, false, true, true},
      {{"-dq"}, false, false, true, true},
  };
  for (const auto& C : Cases) {
    const TOptions O = Parse(C.Args);
    // Comparing all four flags in each row also catches an option that sets a flag it should not.
    EXPECT_EQ(O.Version, C.Version);
    EXPECT_EQ(O.ReinstallCertificates, C.Reinstall);
    EXPECT_EQ(O.Debug, C.Debug);
    EXPECT_EQ(O.Quiet, C.Quiet);
  }
}

TEST(CommandLine, UnknownOptionsAreRefused) {
  for (const char* Bad : {"--verbose", "-x", "-dx", "version", "--"})
    EXPECT_THROW(Parse({Bad}), EBadOption) << Bad;
}
