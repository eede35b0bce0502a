// Site keys and the allow and block lists of the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "server/SiteLists.h"
#include "support/TempDir.h"

using namespace zelvio;
using namespace zelvio::test;
namespace fs = std::filesystem;

TEST(SiteLists, SiteKeyOfOrigins) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"https://Example.COM", "example.com"},
      {"https://example.com:8443", "example.com:8443"},
      // The default port written out is kept: a different key.
      {"https://example.com:443", "example.com:443"},
      {"http://localhost:8080", "localhost:8080"},
      {"http://LocalHost:8080/path?q#f", "localhost:8080"},
      {"http://user@host.test", "host.test"},
      {"http://[::1]:23443", "[::1]:23443"},
      {"http://192.168.1.7", "192.168.1.7"},
      // No scheme or no host: empty.
      {"null", ""},
      {"", ""},
      {"example.com", ""},
      {"file://", ""},
      {"https://:443", ""},
      {"https://bad:port", ""},
  };
  for (const auto& [Origin, Key] : Cases) EXPECT_EQ(SiteKey(Origin), Key) << Origin;
}

// Typed input is read more loosely than an origin (the scheme may be missing, a lone "/" may
// follow) but ends in the key a page would have. Browsers leave the default port out of an origin,
// so 443 is dropped here, where SiteKey keeps it; a typed "shop.example:443" would otherwise never
// match its own pages.
TEST(SiteLists, WhatAPersonTypesIsKeyedAsPagesAreOrRefusedWithAReason) {
  struct TCase {
    std::string Input, Key, Why;  // Why: a part of the reason when refused
  };
  // Ports are compared as numbers from 1 to 65535: "08443" becomes "8443", while 0 and 65536 are
  // refused. 99999999999 does not fit 32 bits, so the row also holds the parser to refusing an
  // overflow instead of wrapping round to some valid port.
  const std::vector<TCase> Cases = {
      {"https://shop.example:443", "shop.example", ""},
      {"https://Shop.Example/", "shop.example", ""},
      {"Shop.Example", "shop.example", ""},
      {"shop.example:443", "shop.example", ""},
      {"shop.example:8443", "shop.example:8443", ""},
      {"https://shop.example:08443", "shop.example:8443", ""},
      {"http://localhost:80", "localhost", ""},
      {"http://localhost:8080", "localhost:8080", ""},
      {"HTTP://127.0.0.1:3000", "127.0.0.1:3000", ""},
      {"[::1]:8443", "[::1]:8443", ""},
      {"null", "", "null"},
      {"*.shop.example", "", "wildcards"},
      {"https://*.shop.example", "", "wildcards"},
      {"ftp://shop.example", "", "only https"},
      {"ws://shop.example", "", "only https"},
      {"shop.example:0", "", "not a port"},
      {"shop.example:65536", "", "not a port"},
      {"shop.example:99999999999", "", "not a port"},
      {"shop.example:http", "", "not a host"},
      {"https://shop.example/path", "", "without a path"},
      {"user@shop.example", "", "without a path or user"},
      {"shop..example", "", "not a host name"},
      {"sh!op.example", "", "not a host name"},
      {"", "", "no site"},
  };
  for (const auto& C : Cases) {
    std::string Why;
    EXPECT_EQ(SiteKeyOfInput(C.Input, &Why), C.Key) << C.Input;
    // Only a part of the reason is compared, so its wording can change around that part. Accepted
    // rows have an empty Why and leave the reason unchecked.
    if (!C.Why.empty()) EXPECT_NE(Why.find(C.Why), std::string::npos) << C.Input << ": " << Why;
  }
}

// Plain http counts as secure only when the host is this machine: localhost, a name under
// .localhost, an address in 127.x.x.x or [::1]. "127.0.0.1.evil.test" begins like a loopback
// address but is an ordinary name, so comparing prefixes is not enough.
TEST(SiteLists, OnlyHttpsAndThisMachinesHttpPagesAreSecureOrigins) {
  const std::vector<std::pair<std::string, bool>> Cases = {
      {"https://shop.example", true},
      {"HTTPS://shop.example:8443", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"http://127.1.2.3:9000", true},
      {"http://[::1]:8080", true},
      {"http://app.localhost", true},
      {"http://shop.example", false},
      {"http://127.0.0.1.evil.test", false},
      {"ws://shop.example", false},
      {"wss://shop.example", false},
      {"ftp://shop.example", false},
      {"null", false},
  };
  for (const auto& [Origin, Secure] : Cases) EXPECT_EQ(SecureOrigin(Origin), Secure) << Origin;
}

namespace {

// Keeps the text of each event and drops its type. The lock lets one thread write while another
// counts.
class TRecordingLog : public TEventLog {
 public:
  void Write(TEventType, const std::string& Text) override {
    std::lock_guard Guard(Lock);
    Lines.push_back(Text);
  }
  size_t Count() {
    std::lock_guard Guard(Lock);
    return Lines.size();
  }

 private:
  std::mutex Lock;
  std::vector<std::string> Lines;
};

// A private data folder (XDG_DATA_HOME) and a recording process log.
struct SiteListsFiles : testing::Test {
  // Members are built in the order they are declared. Both environment values come from Home, so
  // it has to stand before them, and it is destroyed after them.
  TTempDir Home;
  TScopedEnv HomeEnv{"HOME", Home.Path().c_str()};
  TScopedEnv DataEnv{"XDG_DATA_HOME", (Home / "data").c_str()};
  TRecordingLog Log;
  SiteListsFiles() { SetProcessLog(&Log); }
  // The body of a destructor runs before the members go, so the process log is detached while Log
  // still exists.
  ~SiteListsFiles() override { SetProcessLog(nullptr); }
  std::string Folder() { return GetDataFolder(); }
  // The name is appended without a separator, which relies on the folder's path ending in a slash.
  // Creating a folder that exists does nothing, so a test can call this before or after the first
  // lookup.
  void Write(const std::string& Name, const std::string& Text) {
    fs::create_directories(Folder());
    WriteFile(Folder() + Name, Text);
  }
};

}  // namespace

// The first lookup is what creates the files, so it has to come before they are read. Missing
// lists are a normal first start and log nothing; "null" has an empty key and matches no line.
TEST_F(SiteListsFiles, CreatesTheFolderAndBothListsAndKnowsNoSite) {
  EXPECT_EQ(GetSitePermission("https://example.com"), spUnknown);
  EXPECT_EQ(ReadFile(Folder() + "allow_list"), "");
  EXPECT_EQ(ReadFile(Folder() + "block_list"), "");
  EXPECT_EQ(GetSitePermission("null"), spUnknown);
  EXPECT_EQ(Log.Count(), 0u);
}

TEST_F(SiteListsFiles, MatchesLinesWithoutRegardToCaseAndLineEnds) {
  // One text holds the four ways a line can end: CR LF, LF alone, CR alone, and the end of the
  // file. Splitting at LF only would join "cr.test" and "last.test:8080" into one line that
  // matches neither.
  Write("allow_list", "EXAMPLE.com\r\nlf.test\ncr.test\rlast.test:8080");
  Write("block_list", "  Evil.Test \r\n");
  EXPECT_EQ(GetSitePermission("https://example.com"), spAllowed);
  EXPECT_EQ(GetSitePermission("https://lf.test"), spAllowed);
  EXPECT_EQ(GetSitePermission("https://cr.test"), spAllowed);
  EXPECT_EQ(GetSitePermission("https://last.test:8080"), spAllowed);
  // The port is part of the key, so an entry with a port does not cover the same host without one.
  EXPECT_EQ(GetSitePermission("https://last.test"), spUnknown);
  EXPECT_EQ(GetSitePermission("https://evil.test"), spBlocked);
}

// The allow list takes precedence, so a block entry has no effect while the same key is allowed.
TEST_F(SiteListsFiles, ASiteInBothListsIsAllowed) {
  Write("allow_list", "both.test\r\n");
  Write("block_list", "both.test\r\n");
  EXPECT_EQ(GetSitePermission("https://both.test"), spAllowed);
}

TEST_F(SiteListsFiles, MigratesTheOlderListsByCopy) {
  Write("white_list", "old.test\r\n");
  Write("black_list", "bad.test\r\n");
  EXPECT_EQ(GetSitePermission("https://old.test"), spAllowed);
  EXPECT_EQ(GetSitePermission("https://bad.test"), spBlocked);
  EXPECT_EQ(ReadFile(Folder() + "allow_list"), "old.test\r\n");
  EXPECT_EQ(ReadFile(Folder() + "block_list"), "bad.test\r\n");
  // The old list stays in place, since the migration copies and does not rename.
  EXPECT_TRUE(fs::exists(Folder() + "white_list"));
  // An existing new list is not overwritten by the old one.
  Write("white_list", "other.test\r\n");
  // allow_list still holds just "old.test", so the site added to white_list afterwards stays
  // unknown.
  EXPECT_EQ(GetSitePermission("https://other.test"), spUnknown);
}

TEST_F(SiteListsFiles, RememberSiteAppendsLinesEndedByCrLf) {
  EXPECT_TRUE(RememberSite("first.test", true));  // creates the file
  EXPECT_TRUE(RememberSite("second.test:8443", true));
  EXPECT_EQ(ReadFile(Folder() + "allow_list"), "first.test\r\nsecond.test:8443\r\n");
  // The last line has no line end. RememberSite has to add one before its own line, or the file
  // would hold the single entry "hand.editedblocked.test" and both sites would be lost.
  Write("block_list", "hand.edited");
  EXPECT_TRUE(RememberSite("blocked.test", false));
  EXPECT_EQ(ReadFile(Folder() + "block_list"), "hand.edited\r\nblocked.test\r\n");
  EXPECT_EQ(GetSitePermission("https://blocked.test"), spBlocked);
  EXPECT_EQ(GetSitePermission("https://second.test:8443"), spAllowed);
  EXPECT_FALSE(RememberSite("", true));  // an origin without host is never remembered
  EXPECT_EQ(ReadFile(Folder() + "allow_list"), "first.test\r\nsecond.test:8443\r\n");
}

TEST_F(SiteListsFiles, AListThatCannotBeReadRefusesWithoutAskingAndIsLogged) {
  // A folder where the block list should be: opening works, reading fails.
  // A site the readable allow list holds is still allowed; any other is
  // refused, never taken for an unknown site.
  Write("allow_list", "allowed.test\r\n");
  fs::create_directories(Folder() + "block_list");
  // A match in the allow list settles the answer before the block list matters, which is why
  // nothing has been logged yet.
  EXPECT_EQ(GetSitePermission("https://allowed.test"), spAllowed);
  EXPECT_EQ(Log.Count(), 0u);
  // No match in the allow list makes the block list decide. As it cannot be read, the site may be
  // on it, so the answer is a refusal.
  EXPECT_EQ(GetSitePermission("https://elsewhere.test"), spBlocked);
  EXPECT_GT(Log.Count(), 0u);
}

TEST_F(SiteListsFiles, AListThatCannotBeReadOrWrittenIsLoggedNotThrown) {
  // A folder where the list should be: opening works, reading fails.
  fs::create_directories(Folder() + "allow_list");
  Write("block_list", "blocked.test\r\n");
  EXPECT_EQ(GetSitePermission("https://blocked.test"), spBlocked);
  // The readable block list does not name this site, but the unreadable allow list might. The
  // answer is still a refusal and not spUnknown.
  EXPECT_EQ(GetSitePermission("https://elsewhere.test"), spBlocked);
  EXPECT_GT(Log.Count(), 0u);
  // The lookups above have logged already, so the count is kept to show that RememberSite reports
  // its own failure.
  const size_t Before = Log.Count();
  EXPECT_FALSE(RememberSite("new.test", true));
  EXPECT_GT(Log.Count(), Before);
}

// An allow entry needs both a matching key and a secure origin, while a block entry needs the key
// alone.
TEST_F(SiteListsFiles, AnAllowedHostIsServedForItsSecurePagesOnlyAndBlockedForEveryScheme) {
  Write("allow_list", "shop.example\nlocalhost:8080\n");
  Write("block_list", "evil.example\n");
  EXPECT_EQ(GetSitePermission("https://shop.example"), spAllowed);
  // These origins have the key "shop.example" as well, but the scheme is not secure, so the allow
  // entry does not apply. They come out as unknown, not blocked, because no block entry names
  // them.
  for (const char* Origin : {"http://shop.example", "ws://shop.example", "ftp://shop.example"})
    EXPECT_EQ(GetSitePermission(Origin), spUnknown) << Origin;
  EXPECT_EQ(GetSitePermission("http://localhost:8080"), spAllowed);
  EXPECT_EQ(GetSitePermission("http://evil.example"), spBlocked);
  EXPECT_EQ(GetSitePermission("ftp://evil.example"), spBlocked);
}
