// Page text made fit for a log line.
#include "core/LogText.h"

#include <gtest/gtest.h>

#include <string>

using namespace zelvio;

namespace {

TEST(LogText, CutsLongTextAndEscapesWhatCouldForgeLines) {
  const std::string Ellipsis = "\xE2\x80\xA6";
  struct TCase {
    std::string Text;
    size_t Max;
    std::string Logged;
  };
  const TCase Cases[] = {
      {"job-1", 64, "job-1"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(1 << 20, 'a'), 64, std::string(64, 'a') + Ellipsis},
      {"a\r\nJob ID forged", 64, "a\\r\\nJob ID forged"},
      {std::string("\0\x1b[31m\x7f\t\\", 9), 64, "\\x00\\x1B[31m\\x7F\\t\\\\"},
      // Never half a UTF-8 sequence: "é" is 2 bytes, cut before it.
      {"ab\xC3\xA9", 3, "ab" + Ellipsis},
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"", 64, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text.substr(0, 20));
    EXPECT_EQ(LogText(Case.Text, Case.Max), Case.Logged);
  }
}

}  // namespace
