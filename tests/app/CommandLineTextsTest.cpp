// What the program says on the command line, as a table: each row runs the
// program with its options in a private home and names the lines its output
// must hold (and must not).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

using namespace std::chrono_literals;
using test::RunToEnd;
using test::TEnvChanges;

const std::string Program = std::string(ZELVIO_BINARY_DIR) + "/zelvio";

TEST(CommandLineTexts, EachCommandSaysWhatItDid) {
  test::TTempDir Dir;
  const std::string Home = Dir / "home";
  const std::string Root = Dir / "root";
  const std::string State = Dir / "state";
  // Only the home folder is made here. The state folder is left to the program, so the log check
  // at the end passes only if a run creates it.
  std::filesystem::create_directories(Home);
  const int Port = test::FreeLocalPort();
  const TEnvChanges Env = {{"HOME", Home},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"XDG_STATE_HOME", State},
                           {"ZELVIO_TRUST_ROOT", Root},
                           {"ZELVIO_PORT", std::to_string(Port)},
                           {"ZELVIO_PROBE_PORT", "0"},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"NO_AT_BRIDGE", "1"}};
  // This is the default place below HOME, so no XDG_DATA_HOME from the tests' own environment may
  // reach the program.
  const std::string Vault = Home + "/.local/share/.korvane/zelv/vault.db";
  const std::string LogFile = State + "/zelvio/zelvio.log";
  struct TRow {
    std::vector<std::string> Args;
    int ExitCode;
    std::vector<std::string> Says;
    std::vector<std::string> DoesNotSay = {};
  };
  // The rows share one home and run in this order, and later ones rely on what earlier ones left.
  // The plain site listing must come before shop.example is allowed, and the first -c reports the
  // authority as "made" while the second, with --debug, reports it as "kept".
  const std::vector<TRow> Rows = {
      {{"--help"},
       0,
       {"  -c, --reinstall-certificates  install the certificate authority (made when there is\n",
        "say where, and exit; restart open browsers after it\n",
        "  -d, --debug                   log to standard error as well, and to the file\n"},
       {"create the certificates anew", "open the event log"}},
      {{"--list-sites"}, 0, {"no site is allowed\n", "no site is blocked\n"}},
      {{"--allow", "shop.example", "--list-sites"},
       0,
       {"allowed: shop.example\n", "allowed shop.example\n", "no site is blocked\n"},
       {"no site is allowed"}},
      {{"-c"},
       0,
       {"certificate authority: made, in " + Vault + "\n",
        "installed into: NSS database " + Home + "/.pki/nssdb (Chromium, Chrome)\n",
        "installed into: the machine's store " + Root + "/usr/local/share/ca-certificates/\n",
        "restart open browsers (Chromium, Chrome, Firefox) so that they trust it\n"},
       {"not installed into"}},
      {{"--debug", "-c"},
       0,
       {"debug: the log also goes to " + LogFile + "\n",
        "certificate authority: kept, in " + Vault + "\n"}},
  };
  for (const TRow& Row : Rows) {
    std::vector<std::string> Argv{Program};
    Argv.insert(Argv.end(), Row.Args.begin(), Row.Args.end());
    const auto R = RunToEnd(Argv, Env, 120s);
    // The trace needs at least one argument in each row. The program's output is part of it, so a
    // failed text check shows what was printed.
    SCOPED_TRACE(Row.Args[0] + (Row.Args.size() > 1 ? " " + Row.Args[1] : "") + "\n" + R.Output);
    EXPECT_EQ(R.ExitCode, Row.ExitCode);
    // The texts may stand anywhere in the output and in any order. A "\n" at the end of one pins
    // the end of the line, so "allowed: shop.example\n" would not match a line that goes on with a
    // port.
    for (const auto& Line : Row.Says) EXPECT_NE(R.Output.find(Line), std::string::npos) << Line;
    for (const auto& Text : Row.DoesNotSay)
      EXPECT_EQ(R.Output.find(Text), std::string::npos) << Text;
  }
  // --debug wrote the log to the user's state folder, privately.
  ASSERT_TRUE(std::filesystem::exists(LogFile));
  EXPECT_NE(test::ReadFile(LogFile).find("info: Certificates installed"), std::string::npos);
  // perms::all masks the nine read, write and execute bits, so the mode must be exactly 0600. One
  // read bit for the group, 0640, would fail.
  EXPECT_EQ(std::filesystem::status(LogFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CommandLineTexts, TheFirstStartSaysItMadeAndInstalledTheAuthority) {
  test::TTempDir Dir;
  const std::string Home = Dir / "home";
  std::filesystem::create_directories(Home);
  const int Port = test::FreeLocalPort();
  const TEnvChanges Env = {{"HOME", Home},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"ZELVIO_TRUST_ROOT", Dir / "root"},
                           {"ZELVIO_PORT", std::to_string(Port)},
                           {"ZELVIO_PROBE_PORT", "0"},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"NO_AT_BRIDGE", "1"}};
  // Both passes use the same home, so the second start finds what the first one left. Each has its
  // own log file, which keeps the first start's messages out of the second check.
  for (const bool First : {true, false}) {
    test::TChildProcess Service({Program}, Env, Dir / (First ? "first.log" : "second.log"));
    ASSERT_TRUE(test::WaitForListening(Port, 60s, &Service)) << Service.Output();
    Service.Stop();
    const std::string Out = Service.Output();
    SCOPED_TRACE(Out);
    // Comparing the search result with First checks both ways: the text must be there on the first
    // start and absent on the second.
    EXPECT_EQ(Out.find("first start: certificate authority: made, in ") != std::string::npos,
              First);
    EXPECT_EQ(Out.find("restart open browsers") != std::string::npos, First);
  }
}

}  // namespace
}  // namespace zelvio
