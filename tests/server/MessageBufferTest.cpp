// The file of a binary message: kept by a handler beyond the message, it is
// left to that handler and the connection starts a new one.
#include "server/MessageBuffer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"

using namespace zelvio;
using namespace zelvio::test;

TEST(MessageBuffer, AKeptMessageFileOutlivesTheNextMessageAndGoesWithItsKeeper) {
  TTempDir Dir;
  TScopedEnv Tmp("TMPDIR", Dir.Path().c_str());
  TMessageBuffer Buffer;
  Buffer.Append("first message", 13);
  auto* Stream = dynamic_cast<TFileStream*>(Buffer.Complete());
  ASSERT_NE(Stream, nullptr);
  const std::string FirstName = Buffer.FileName();
  std::shared_ptr<TFileStream> Kept = Stream->Keep();
  ASSERT_TRUE(Kept);
  Buffer.Clear();

  Buffer.Append("second", 6);
  ASSERT_NE(Buffer.Complete(), nullptr);
  EXPECT_NE(Buffer.FileName(), FirstName);
  // The kept message is intact.
  std::string Read(13, '\0');
  Kept->Seek(0, TSeekOrigin::soBeginning);
  Kept->ReadBuffer(Read.data(), Read.size());
  EXPECT_EQ(Read, "first message");
  EXPECT_TRUE(std::filesystem::exists(FirstName));
  Kept.reset();
  EXPECT_FALSE(std::filesystem::exists(FirstName));

  // A message nobody kept leaves the file to the connection, emptied.
  const std::string SecondName = Buffer.FileName();
  Buffer.Clear();
  EXPECT_TRUE(std::filesystem::exists(SecondName));
  EXPECT_EQ(std::filesystem::file_size(SecondName), 0u);
  Buffer.Unlink();
  EXPECT_FALSE(std::filesystem::exists(SecondName));
}
