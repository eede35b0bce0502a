// Our framing checked by a WebSocket implementation nobody here wrote: the
// ws package of Node.js, run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "server/ServerThread.h"
#include "support/MainLoopThread.h"
#include "support/TempDir.h"
#include "support/TestCert.h"

using namespace zelvio;

namespace {

// Writes two lower-case digits a byte, high half first: 0x0A becomes "0a". The loop variable is
// unsigned because a negative char would shift to a negative index into Digits.
std::string Hex(const std::string& Bytes) {
  static const char* Digits = "0123456789abcdef";
  std::string Out;
  for (unsigned char C : Bytes) {
    Out += Digits[C >> 4];
    Out += Digits[C & 15];
  }
  return Out;
}

TEST(NodeWsClient, TalksToTheServer) {
  const std::string Tests = ZELVIO_SOURCE_DIR "/tests";
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(Tests + "/node_modules/ws"))
    GTEST_SKIP() << "tests/node_modules/ws missing: run scripts/test-deps.sh";

  test::TTempDir Tmp;
  test::TScopedEnv TmpEnv("TMPDIR", Tmp.Path().c_str());
  test::TMainLoopThread Loop;
  std::promise<std::string> Origin;
  // Port 0 lets the system choose a free one; the command line below passes the chosen number to
  // the client.
  THTTPSServerListeningThread Server(0, Loop.Main());
  Server.CertStore = test::TestServerCertStore();
  Server.OnCheckOrigin = [&](const std::string& O, TConnection& C, TCertificate&,
                             TOriginDecision Decide) {
    // A promise takes one value, so this handler serves a single connection: a second set_value
    // would throw.
    Origin.set_value(O);
    C.OnTextMessage = [&C](const std::string& T) { C.SendText("echo:" + T); };
    C.OnBinaryMessage = [&C](TStream& S) {
      std::string Bytes(static_cast<size_t>(S.Size()), '\0');
      S.ReadBuffer(Bytes.data(), Bytes.size());
      C.SendText("binary:" + Hex(Bytes));
      std::string Big(200000, '\0');
      // The pattern repeats after 251 bytes, which fits no power-of-two block, so a lost or
      // doubled 4096-byte block would shift it.
      for (size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I % 251);
      C.SendBinary(Big);
    };
    Decide(true);
  };
  Server.Start();
  // Waits at most 500 times 10 ms, five seconds, before the assertion below fails.
  for (int I = 0; I < 500 && Server.State() != TServerState::ssRunning; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Server.State(), TServerState::ssRunning);

  const std::string Command =
      "node " + Tests + "/server/ws_client.js " + std::to_string(Server.Port()) + " 2>&1";
  FILE* Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Output;
  char Buf[4096];
  while (size_t N = fread(Buf, 1, sizeof(Buf), Pipe)) Output.append(Buf, N);
  // The output is read to its end first; a child blocked on a full pipe would never exit, and
  // pclose waits for its exit.
  const int Status = pclose(Pipe);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Output;
  EXPECT_EQ(
      Output,
      R"({"seen":["pong:node-ping","echo:hello","binary:010203040506","binary:200000:true"],"code":1000})"
      "\n");
  EXPECT_EQ(Origin.get_future().get(), "https://node.example");
}

}  // namespace
