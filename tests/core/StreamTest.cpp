/*
 * Checks that an exclusive create on a taken name fails with file_exists and leaves the earlier
 * contents untouched.
 */
#include "core/Stream.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/TempDir.h"

using namespace zelvio;

TEST(FileStream, ExclusiveCreateNeverOpensAnExistingFile) {
  test::TTempDir Dir;
  const std::string Name = Dir / "buffer";
  {
    // The inner scope closes this stream before the second create.
    TFileStream First(Name, TFileStream::TMode::fmCreateExclusive);
    First.Write("abc", 3);
  }
  try {
    TFileStream Second(Name, TFileStream::TMode::fmCreateExclusive);
    FAIL() << "a second exclusive create succeeded";
  } catch (const std::system_error& E) {
    EXPECT_EQ(E.code(), std::errc::file_exists);
  }
  EXPECT_EQ(test::ReadFile(Name), "abc");
}
