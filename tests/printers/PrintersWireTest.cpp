// Printer information and printer events as a page gets them from the
// running service over TLS, on a private CUPS server of their own (queues
// are added there, and the lists are compared whole).
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <signal.h>

#include "core/ScopeGuard.h"
#include "printers/WatcherTestSupport.h"
#include "support/CupsRig.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

namespace zelvio::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The keys of a complete printer record, in wire order.
const std::vector<std::string> CompleteKeys = {"attributes",
                                               "availability",
                                               "available-job-sheets",
                                               "average-pages-per-minute",
                                               "capabilities",
                                               "capability-descriptions",
                                               "caption",
                                               "char-sets-supported",
                                               "comment",
                                               "config-manager-error-code",
                                               "config-manager-user-config",
                                               "creation-class-name",
                                               "current-capabilities",
                                               "current-char-set",
                                               "current-language",
                                               "current-mime-type",
                                               "current-natural-language",
                                               "current-paper-type",
                                               "default",
                                               "default-capabilities",
                                               "default-copies",
                                               "default-language",
                                               "default-mime-type",
                                               "default-number-up",
                                               "default-paper-type",
                                               "default-priority",
                                               "description",
                                               "detected-error-state",
                                               "device-id",
                                               "direct",
                                               "do-complete-first",
                                               "driver-name",
                                               "enable-bidi",
                                               "enable-dev-query-print",
                                               "error-cleared",
                                               "error-description",
                                               "error-information",
                                               "extended-detected-error-state",
                                               "extended-printer-status",
                                               "hidden",
                                               "horizontal-resolution",
                                               "install-date",
                                               "job-count-since-last-reset",
                                               "keep-printed-jobs",
                                               "languages-supported",
                                               "last-error-code",
                                               "local",
                                               "location",
                                               "marking-technology",
                                               "max-copies",
                                               "max-number-up",
                                               "max-size-supported",
                                               "mime-types-supported",
                                               "name",
                                               "natural-languages-supported",
                                               "network",
                                               "paper-sizes-supported",
                                               "paper-types-available",
                                               "parameters",
                                               "pnp-device-id",
                                               "port-name",
                                               "power-management-capabilities",
                                               "power-management-supported",
                                               "printer-paper-names",
                                               "printer-state",
                                               "printer-status",
                                               "print-job-data-type",
                                               "print-processor",
                                               "priority",
                                               "queued",
                                               "raw-only",
                                               "separator-file",
                                               "server-name",
                                               "shared",
                                               "share-name",
                                               "spool-enabled",
                                               "start-time",
                                               "status",
                                               "status-info",
                                               "system-creation-class-name",
                                               "system-name",
                                               "time-of-last-reset",
                                               "until-time",
                                               "vertical-resolution",
                                               "work-offline "};

// The keys of an object in the order the wire text has them.
std::vector<std::string> KeysOf(const Json& Object) {
  // ordered_json keeps members as they were parsed, so this list has the order of the text; a
  // default nlohmann::json would sort the keys by name and lose it.
  std::vector<std::string> Keys;
  for (const auto& Item : Object.items()) Keys.push_back(Item.key());
  return Keys;
}

// The next text message (empty when none came).
std::string NextText(TWsTestClient& Page, std::chrono::milliseconds Timeout = 10s) {
  // A timeout and a message of another kind both come back as an empty string, so a comparison
  // with the expected text fails and the test goes on. Callers that parse the result must allow
  // for it: Json::parse throws on empty text.
  const auto M = Page.Read(Timeout);
  return M.Kind == TWsKind::wkText ? M.Data : std::string();
}

// Each test gets its own fixture object, and with it a CUPS server, a service and a page
// connection: queues that one test adds are not in the lists of the next. The greeting is read
// away before the test body runs.
class PrintersWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    Cups.emplace();
    ASSERT_TRUE(Cups->Ok()) << "the private CUPS server did not start";
    // After the CUPS server: the service's threads find it in the environment.
    Service.emplace();
    ASSERT_EQ(Page.Connect(Service->Port()), 101) << Page.Error;
    // The greeting comes unasked. Left unread, it would be taken for the answer to the first
    // request, and each later read would be one message behind.
    ASSERT_NE(NextText(Page), "");  // the greeting
  }
  void TearDown() override {
    // The reverse of SetUp: the service ends while its CUPS server still runs. Page is a plain
    // member and goes later, with the fixture object.
    Service.reset();
    Cups.reset();
  }
  std::optional<TPrivateRig> Cups;
  std::optional<TServiceRig> Service;
  TWsTestClient Page;
};

TEST_F(PrintersWireTest, ListsThePrintersAtEveryDetailLevel) {
  // The names: the default printer first.
  Page.SendText(R"({"id":"n","type":"printers_list"})");
  // Compared as raw text, so key order and spacing count too. With the rig's queues the result is
  // Office, Basic, Raw, which differs from the order of the complete lists below.
  EXPECT_EQ(NextText(Page), R"({"id":"n","type":"message","data":{"result":[")" + Cups->Office() +
                                R"(",")" + Cups->Basic() + R"(",")" + Cups->Raw() + R"("]}})");
  // A list request is answered by its data and then by a closing message with the same id. Both
  // must be read before the next request's answer can be.
  EXPECT_EQ(NextText(Page), R"({"id":"n","type":"message","last":true})");

  // Level 0, the printers in the order CUPS reports them: what a page needs
  // to lay out a job.
  Page.SendText(R"({"id":"b","type":"printers_complete_list","data":"{\"detail_level\":0}"})");
  const std::string Basic = NextText(Page);
  const Json BasicList = Json::parse(Basic)["data"]["result"];
  // Fatal, because the code below indexes records 0 and 2, and nlohmann leaves an index past the
  // end of a const array undefined.
  ASSERT_EQ(BasicList.size(), 3u) << Basic;
  const std::string Prefix = R"({"id":"b","type":"message","data":{"result":[)";
  const std::string BasicPrinter =
      R"({"name":"Zelvio_Basic","default":false,"XDPI":300,"YDPI":300,"isLocal":true,)"
      R"("isNetwork":false,"isShared":true,"connected":true,"BIDIEnabled":true,"trays":[],)"
      R"("papers":["A4","A5"],"port":")" +
      Cups->Value("ZELVIO_RIG_BASIC_URI") + R"(","duplex":false},)";
  const std::string OfficePrinter =
      R"({"name":"Zelvio_Office","default":true,"XDPI":600,"YDPI":600,"isLocal":true,)"
      R"("isNetwork":false,"isShared":true,"connected":true,"BIDIEnabled":true,)"
      R"("trays":["Automatic","Main","Manual","Bypass Tray"],)"
      R"("papers":["A4","Env10","EnvDL","Legal","Letter"],"port":")" +
      Cups->Value("ZELVIO_RIG_OFFICE_URI") + R"(","duplex":true},)";
  // Only the start of the reply is compared: prefix, Basic, Office. The length is the sum of the
  // three, and substr cuts it down when the reply is shorter, so a short reply gives a mismatch
  // and no exception. Of the third record just the name is checked, on the next line.
  EXPECT_EQ(Basic.substr(0, Prefix.size() + BasicPrinter.size() + OfficePrinter.size()),
            Prefix + BasicPrinter + OfficePrinter);
  EXPECT_EQ(BasicList[2]["name"], Cups->Raw());
  EXPECT_EQ(NextText(Page), R"({"id":"b","type":"message","last":true})");

  // Level 1: every record with all its keys in order.
  Page.SendText(R"({"id":"c","type":"printers_complete_list","data":"{\"detail_level\":1}"})");
  const std::string Complete = NextText(Page);
  // rfind with position 0 can match only at the very start, so this is a starts-with test that
  // does not search the rest of a long reply. It also fixes "attributes" as the first key.
  EXPECT_EQ(Complete.rfind(R"({"id":"c","type":"message","data":{"result":[{"attributes":)", 0), 0u)
      << Complete;
  const Json List = Json::parse(Complete)["data"]["result"];
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[0]["name"], Cups->Basic());
  EXPECT_EQ(List[1]["name"], Cups->Office());
  EXPECT_EQ(List[1]["default"], true);
  EXPECT_EQ(List[1]["horizontal-resolution"], 600);
  for (const auto& Printer : List) {
    EXPECT_EQ(KeysOf(Printer), CompleteKeys) << Printer["name"];
    EXPECT_TRUE(Printer["status"].is_null());
    // The key ends with a space, here and in CompleteKeys. It is part of the wire text, so
    // trimming it in one place breaks the match.
    EXPECT_EQ(Printer["work-offline "], false);
  }
  EXPECT_NE(Complete.find(R"("status":null,"status-info":)"), std::string::npos);
  EXPECT_NE(Complete.find(R"(,"work-offline ":false}]}})"), std::string::npos);
  EXPECT_EQ(NextText(Page), R"({"id":"c","type":"message","last":true})");

  // Data given as an object, not as JSON text, counts as {}: level 0.
  Page.SendText(R"({"id":"o","type":"printers_complete_list","data":{"detail_level":1}})");
  const Json Object = Json::parse(NextText(Page))["data"]["result"];
  ASSERT_EQ(Object.size(), 3u);
  // The keys tell the levels apart: had the object been read, this would be the long key list of
  // level 1. The values are not compared.
  EXPECT_EQ(KeysOf(Object[0]), KeysOf(BasicList[0]));
  EXPECT_EQ(NextText(Page), R"({"id":"o","type":"message","last":true})");
}

TEST_F(PrintersWireTest, APageSubscribedToCreationsHearsOfANewQueueUntilItCloses) {
  // The queue must be added while the watchers are subscribed, or there may be no creation event
  // for them to pass on.
  ASSERT_TRUE(WaitFor([&] { return Service->WatchersSubscribed(); }))
      << "the watchers did not reach the CUPS server";
  const std::string Queue = "Zelvio_Test_Added";
  Page.SendText(R"({"id":"c","type":"on_printer_creation"})");
  // Waiting for the OK makes sure that the subscription stands before lpadmin runs. Its id, c,
  // also marks the event sent for it later.
  EXPECT_EQ(NextText(Page), R"({"id":"c","type":"message","data":{"result":"OK"}})");

  ASSERT_EQ(Cups->Run("lpadmin -p " + Queue + " -E -v file:/dev/null -m raw"), 0);
  const std::string Event = NextText(Page);
  const std::string Head =
      R"({"id":"c","type":"message","data":{"event":1,"update":{"attributes":)";
  EXPECT_EQ(Event.rfind(Head, 0), 0u) << Event;
  // The check above does not end the test, and parsing an empty text would throw. With this guard
  // a missing event is reported as such, and the unsubscribing below is still tested.
  if (!Event.empty()) {
    const Json Update = Json::parse(Event)["data"]["update"];
    EXPECT_EQ(KeysOf(Update), CompleteKeys);
    EXPECT_EQ(Update["name"], Queue);
    EXPECT_EQ(Update["driver-name"], "Local Raw Printer");
    EXPECT_TRUE(Update["status"].is_null());
  }

  // Another value than true, or data that is not JSON text, keeps the
  // subscription; true ends it.
  Page.SendText(R"({"id":"c","type":"on_printer_creation","data":"{\"close\":1}"})");
  Page.SendText(R"({"id":"c","type":"on_printer_creation","data":{"close":true}})");
  Page.SendText(R"({"id":"c","type":"on_printer_creation","data":"{\"close\":true}"})");
  // Three requests went out without a read in between, and one message is expected for them all.
  // So a repeated request under a subscribed id gets no second OK, and the answer here belongs to
  // the one with true.
  EXPECT_EQ(NextText(Page), R"({"id":"c","type":"message","last":true})");
  EXPECT_EQ(Cups->Run("lpadmin -x " + Queue), 0);
  // Nothing else came in between.
  Page.SendText(R"({"id":"p","type":"ping"})");
  // The ping is a marker: if the deletion or one of the close requests had put a message in before
  // the pong, this read would get it instead and the comparison would fail.
  EXPECT_EQ(NextText(Page), R"({"id":"p","type":"message","data":{"pong":null}})");
}

// The names a list reply gives ("printers_list": the names; level 0: "name").
std::vector<std::string> ListedNames(TWsTestClient& Page, const std::string& Request) {
  Page.SendText(Request);
  const Json Reply = Json::parse(NextText(Page));
  EXPECT_EQ(NextText(Page),
            R"({"id":")" + Reply["id"].get<std::string>() + R"(","type":"message","last":true})");
  std::vector<std::string> Names;
  for (const auto& Item : Reply["data"]["result"])
    Names.push_back(Item.is_string() ? Item.get<std::string>() : Item["name"].get<std::string>());
  return Names;
}

TEST_F(PrintersWireTest, ListsFollowQueuesAddedAndDeleted) {
  const std::string Queue = "Zelvio_Test_Listed";
  const std::vector<std::string> Requests = {
      R"({"id":"n","type":"printers_list"})",
      R"({"id":"b","type":"printers_complete_list","data":"{\"detail_level\":0}"})",
      R"({"id":"c","type":"printers_complete_list","data":"{\"detail_level\":1}"})"};
  auto Listed = [&](const std::string& Request) {
    const auto Names = ListedNames(Page, Request);
    return std::find(Names.begin(), Names.end(), Queue) != Names.end();
  };
  for (const auto& Request : Requests) EXPECT_FALSE(Listed(Request)) << Request;
  ASSERT_EQ(Cups->Run("lpadmin -p " + Queue + " -E -v file:/dev/null -m raw"), 0);
  // There is no waiting or retrying here: once lpadmin has returned, the very next list must have
  // the queue, and after the deletion below the very next must not.
  for (const auto& Request : Requests) EXPECT_TRUE(Listed(Request)) << Request;
  ASSERT_EQ(Cups->Run("lpadmin -x " + Queue), 0);
  for (const auto& Request : Requests) EXPECT_FALSE(Listed(Request)) << Request;
}

TEST_F(PrintersWireTest, AStoppedPrintServerFailsTheListsInTimeAndHoldsUpNoOtherPage) {
  const int Pid = Cups->ServerPid();
  // Checked before its use in kill: a pid of 0 would signal the test's own process group, and -1
  // every process that the test may signal.
  ASSERT_GT(Pid, 0);
  TWsTestClient Other;
  ASSERT_EQ(Other.Connect(Service->Port()), 101) << Other.Error;
  ASSERT_NE(NextText(Other), "");

  // The server hangs (as under a debugger or heavy swapping): it accepts
  // connections but answers nothing.
  ASSERT_EQ(kill(Pid, SIGSTOP), 0);
  // An assertion that fails below leaves the test at once; the guard then resumes the server
  // before TearDown ends the rig. On the normal path it sends SIGCONT a second time, which does
  // not disturb a running process.
  const TScopeGuard Resume([Pid] { kill(Pid, SIGCONT); });
  const auto Begin = std::chrono::steady_clock::now();
  Page.SendText(R"({"id":"b","type":"printers_complete_list","data":"{\"detail_level\":0}"})");
  Other.SendText(R"({"id":"p","type":"ping"})");
  EXPECT_EQ(NextText(Other, 2s), R"({"id":"p","type":"message","data":{"pong":null}})");
  // Stricter than the read's own limit: a pong after 1.5 s would still be read within the 2 s, but
  // fails here. The ping went out after the list request, so it shows that a stuck look-up on one
  // connection does not block another.
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 1s) << "another page waited for CUPS";
  // Level 0 puts its own sentence in front of the reason, while the two other lists give the
  // reason alone. In a raw string \r\n stays as backslashes and letters, which is how JSON text
  // carries line breaks.
  EXPECT_EQ(NextText(Page),
            R"({"id":"b","type":"error","data":"Error trying to get the printers info. )"
            R"(Data:\r\n\r\nThe print server did not answer in time."})");
  EXPECT_EQ(NextText(Page), R"({"id":"b","type":"message","last":true})");
  Page.SendText(R"({"id":"n","type":"printers_list"})");
  EXPECT_EQ(NextText(Page),
            R"({"id":"n","type":"error","data":"The print server did not answer in time."})");
  EXPECT_EQ(NextText(Page), R"({"id":"n","type":"message","last":true})");
  Page.SendText(R"({"id":"c","type":"printers_complete_list","data":"{\"detail_level\":1}"})");
  EXPECT_EQ(NextText(Page),
            R"({"id":"c","type":"error","data":"The print server did not answer in time."})");
  // The three requests ran one after another, so the limit below is for their sum: three failures
  // of 4 s make 12 s and pass, three of 6 s make 18 s and fail.
  EXPECT_EQ(NextText(Page), R"({"id":"c","type":"message","last":true})");
  // Each failed within a few seconds of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 15s);

  // The server resumes: the service answers as before.
  ASSERT_EQ(kill(Pid, SIGCONT), 0);
  // A fresh id: a late answer to b, n or c would be read here in its place and fail the
  // comparison.
  Page.SendText(R"({"id":"m","type":"printers_list"})");
  EXPECT_EQ(NextText(Page), R"({"id":"m","type":"message","data":{"result":[")" + Cups->Office() +
                                R"(",")" + Cups->Basic() + R"(",")" + Cups->Raw() + R"("]}})");
  EXPECT_EQ(NextText(Page), R"({"id":"m","type":"message","last":true})");
}

}  // namespace
}  // namespace zelvio::test
