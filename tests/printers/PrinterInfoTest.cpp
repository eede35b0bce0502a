// Printer information: the complete record and its JSON form, and the
// basic and complete lists from the private CUPS server.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/linux/cups/CupsIpp.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "platform/linux/cups/CupsPrinterInfo.h"
#include "platform/linux/cups/CupsPrinterRecord.h"
#include "printers/PrinterInfo.h"
#include "support/CupsRig.h"

namespace zelvio::test {
namespace {

using Json = nlohmann::ordered_json;

// The keys come in the order they were written, since ordered_json keeps it. Comparing the result
// with a list therefore checks the order too.
std::vector<std::string> Keys(const Json& Object) {
  std::vector<std::string> Result;
  for (const auto& Item : Object.items()) Result.push_back(Item.key());
  return Result;
}

// Returns a pointer into the array, so the caller has to keep the array in a variable for as long
// as the result is used. Without a match it is null, and an entry that lacks the key throws.
const Json* Find(const Json& Array, const std::string& Key, const std::string& Name) {
  for (const auto& Item : Array)
    if (Item.at(Key) == Name) return &Item;
  return nullptr;
}

// Reading a missing value is an error with a fixed text, not a silent 0, so code that reads an
// optional field has to ask HasValue first.
TEST(Nullable, RefusesToReadAMissingValue) {
  TNullable<uint16_t> Value;
  EXPECT_FALSE(Value.HasValue());
  try {
    (void)Value.Value();
    FAIL() << "no error";
  } catch (const std::exception& E) {
    EXPECT_STREQ(E.what(), "Variable has no value");
  }
  Value = 7;
  EXPECT_EQ(Value.Value(), 7);
}

// An empty record still writes all its keys: single values as null, lists as empty arrays. The
// sampled positions 0, 1, 41, 77 and the last pin the order without repeating all 85 names. The
// last key ends with a space, which belongs to it.
TEST(PrinterInfoToJSON, WritesAllKeysInOrderWithNullsAndCompactArrays) {
  TExtendedInfoPrinter Empty;
  Json J = PrinterInfoToJSON(Empty);
  auto K = Keys(J);
  ASSERT_EQ(K.size(), 85u);
  EXPECT_EQ(K.front(), "attributes");
  EXPECT_EQ(K[1], "availability");
  EXPECT_EQ(K[41], "install-date");
  EXPECT_EQ(K[77], "status");
  EXPECT_EQ(K.back(), "work-offline ");
  EXPECT_TRUE(J["status"].is_null());
  EXPECT_TRUE(J["caption"].is_null());
  EXPECT_EQ(J["capabilities"], Json::array());
  EXPECT_EQ(J["available-job-sheets"], Json::array());

  TExtendedInfoPrinter R;
  // The largest 32-bit unsigned value, which would come out as -1 if it were written as a signed
  // number.
  R.Attributes = 4294967295u;
  // The missing element in the middle is left out of the JSON, so three elements become [3,4] and
  // positions in the list are not kept.
  R.Capabilities = {TNullable<uint16_t>(3), TNullable<uint16_t>(), TNullable<uint16_t>(4)};
  R.AvailableJobSheets = {TNullable<std::string>("none")};
  R.Local = true;
  R.WorkOffline = false;
  TDateTime When;
  ASSERT_TRUE(ParseCimDateTime("20200131143005.000000+060", When));
  R.InstallDate = When;
  J = PrinterInfoToJSON(R);
  EXPECT_EQ(J["attributes"], 4294967295u);
  EXPECT_EQ(J["capabilities"], Json::parse("[3,4]"));
  EXPECT_EQ(J["available-job-sheets"], Json::parse(R"(["none"])"));
  EXPECT_EQ(J["local"], true);
  EXPECT_EQ(J["work-offline "], false);
  EXPECT_EQ(J["install-date"], "2020-01-31T14:30:05.000Z");
  // This text ends after the hour, and the next one has the month 13: both have to be refused.
  EXPECT_FALSE(ParseCimDateTime("2020013114", When));
  EXPECT_FALSE(ParseCimDateTime("20201331143005", When));
}

// Unlike the JSON form, the text keeps missing elements: {2, missing} becomes "[2,<null>]" here. A
// property without a value gives "<null>", while a name that does not exist gives no text at all,
// so a caller can tell the two apart.
TEST(PrinterPropertyText, ShowsValuesAsTheManagementQueryDoes) {
  TExtendedInfoPrinter R;
  R.Local = true;
  R.Shared = false;
  R.Caption = "Office";
  R.Capabilities = {TNullable<uint16_t>(2), TNullable<uint16_t>()};
  EXPECT_EQ(PrinterPropertyText(R, "Local"), "True");
  EXPECT_EQ(PrinterPropertyText(R, "Shared"), "False");
  EXPECT_EQ(PrinterPropertyText(R, "Caption"), "Office");
  EXPECT_EQ(PrinterPropertyText(R, "PortName"), "<null>");
  EXPECT_EQ(PrinterPropertyText(R, "Capabilities"), "[2,<null>]");
  EXPECT_EQ(PrinterPropertyText(R, "NoSuchProperty"), std::nullopt);
}

// Skipping in SetUp keeps the test bodies from running, so Rig() is not reached by them without a
// server.
class PrinterInfoOnRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TCupsRig::Available())
      GTEST_SKIP() << "no private CUPS server (run the test through ctest)";
  }
  const TCupsRig& Rig() { return TCupsRig::Get(); }
};

// Waits until CUPS lists Queue with the driver Model.
bool WaitForDriver(TCupsPrinterInfoSource& Source, const std::string& Queue,
                   const std::string& Model) {
  // Up to 200 tries with 50 ms between them, about ten seconds of pauses plus the time of the
  // queries.
  for (int Try = 0; Try < 200; ++Try) {
    // HasValue is asked before Value for both fields, because a raw queue may have no driver name
    // and reading a missing value throws.
    for (const auto& R : Source.PrinterRecords({std::chrono::milliseconds(10000), nullptr}))
      if (R.Caption.HasValue() && R.Caption.Value() == Queue && R.DriverName.HasValue() &&
          R.DriverName.Value() == Model)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(PrinterInfoOnRig, ListsPrinterNamesWithTheDefaultFirst) {
  TCupsPrinter P;
  Json Names = GetPrinterNames(P);
  // A lower bound, not an exact count: other tests add queues of their own to this shared server.
  ASSERT_GE(Names.size(), 3u);
  EXPECT_EQ(Names[0], Rig().Office());
}

TEST_F(PrinterInfoOnRig, BuildsTheBasicRecordsFromCupsAndThePrinterObject) {
  TCupsPrinter P;
  TCupsPrinterInfoSource Source;
  Json List = GetPrintersBasicInfo(P, Source);
  const Json* Office = Find(List, "name", Rig().Office());
  const Json* Basic = Find(List, "name", Rig().Basic());
  const Json* Raw = Find(List, "name", Rig().Raw());
  // Stops here if a queue is not listed, since the pointers are dereferenced from now on.
  ASSERT_TRUE(Office && Basic && Raw);
  EXPECT_EQ(Keys(*Office),
            (std::vector<std::string>{"name", "default", "XDPI", "YDPI", "isLocal", "isNetwork",
                                      "isShared", "connected", "BIDIEnabled", "trays", "papers",
                                      "port", "duplex"}));
  EXPECT_EQ((*Office)["default"], true);
  EXPECT_EQ((*Office)["XDPI"], 600);
  EXPECT_EQ((*Office)["isLocal"], true);
  EXPECT_EQ((*Office)["isNetwork"], false);
  EXPECT_EQ((*Office)["connected"], true);
  EXPECT_EQ((*Office)["BIDIEnabled"], true);
  EXPECT_EQ((*Office)["trays"], Json::parse(R"(["Automatic","Main","Manual","Bypass Tray"])"));
  EXPECT_EQ((*Office)["port"], Rig().Value("ZELVIO_RIG_OFFICE_URI"));
  EXPECT_EQ((*Office)["duplex"], true);
  EXPECT_EQ((*Basic)["default"], false);
  EXPECT_EQ((*Basic)["YDPI"], 300);
  EXPECT_EQ((*Basic)["trays"], Json::array());
  // Compared as a whole list, so a further paper or another order fails as well.
  EXPECT_EQ((*Basic)["papers"], Json::parse(R"(["A4","A5"])"));
  EXPECT_EQ((*Basic)["duplex"], false);
  // A raw queue has no media: the built-in papers.
  EXPECT_EQ((*Raw)["papers"], Json::parse(R"(["Letter","A4","Legal"])"));
  EXPECT_EQ((*Raw)["port"], Rig().Value("ZELVIO_RIG_RAW_DEVICE"));
  EXPECT_EQ((*Raw)["BIDIEnabled"], false);

  // Right after a raw job the printer object is still in raw mode.
  P.SetRawMode(true);
  // The resolution follows the mode of the printer object and not the queue: the office printer,
  // 600 above, now reports 72 like the others.
  for (const auto& Item : GetPrintersBasicInfo(P, Source)) {
    EXPECT_EQ(Item["XDPI"], 72) << Item["name"];
    EXPECT_EQ(Item["YDPI"], 72) << Item["name"];
  }
}

// The list read on several connections and remembered gives what selecting
// each queue in turn on one printer object gives.
TEST_F(PrinterInfoOnRig, ReadsTheBasicListAsSelectingEachQueueDoes) {
  TCupsPrinterInfoSource Source;
  TCupsPrinter P;
  const TRequestLimits Limits{std::chrono::milliseconds(10000), nullptr};
  // The qualified name calls the base class's version and passes by the override, which gives the
  // slow but plain result to compare with.
  const auto Reference = Source.TPrinterInfoSource::BasicQueues(P, Limits);
  // With one queue per reader and two readers, even the few queues of this server are split over
  // more than one connection.
  Source.Readers = 2;
  Source.QueuesPerReader = 1;
  for (int Round = 0; Round < 2; ++Round) {  // read, then remembered
    const auto Fast = Source.BasicQueues(P, Limits);
    // The lists are compared position by position, so the parallel reading has to return the
    // queues in the same order too.
    ASSERT_EQ(Fast.size(), Reference.size());
    for (size_t I = 0; I < Fast.size(); ++I) {
      const auto& Name = Reference[I].Record.Caption.Value();
      EXPECT_EQ(Fast[I].Record.Caption.Value(), Name);
      EXPECT_TRUE(Fast[I].Capabilities == Reference[I].Capabilities) << Name;
      EXPECT_EQ(PrinterInfoToJSON(Fast[I].Record)["port-name"],
                PrinterInfoToJSON(Reference[I].Record)["port-name"]);
      EXPECT_EQ(PrinterInfoToJSON(Fast[I].Record)["attributes"],
                PrinterInfoToJSON(Reference[I].Record)["attributes"]);
    }
  }
}

// A queue whose driver changes shows its new trays and papers, although the
// old ones were remembered; a deleted queue leaves the list.
TEST_F(PrinterInfoOnRig, BasicListFollowsAQueueThatChanges) {
  TCupsPrinterInfoSource Source;
  TCupsPrinter P;
  const std::string Queue = Rig().AddRawQueue("Zelvio_Changing");
  // Returns a copy, because Find points into the local list, which is gone after the return. No
  // value means that the queue is not listed.
  auto Entry = [&]() -> std::optional<Json> {
    Json List = GetPrintersBasicInfo(P, Source, {std::chrono::milliseconds(10000), nullptr});
    if (const Json* Item = Find(List, "name", Queue)) return *Item;
    return std::nullopt;
  };
  // Remembered only once its configuration is a few seconds old.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // This reading also lets the source remember the raw queue's empty trays. Without it the later
  // check would not show that remembered values are replaced.
  auto Before = Entry();
  ASSERT_TRUE(Before);
  EXPECT_EQ((*Before)["trays"], Json::array());
  ASSERT_EQ(Rig().Run("lpadmin -p " + Queue + " -v " + Rig().Value("ZELVIO_RIG_OFFICE_URI") +
                      " -m everywhere"),
            0);
  // CUPS makes the new driver in the background: it lists the queue as raw
  // for a moment after lpadmin returns.
  ASSERT_TRUE(WaitForDriver(Source, Queue, "Printer - IPP Everywhere"));
  auto After = Entry();
  ASSERT_TRUE(After);
  EXPECT_EQ((*After)["trays"], Json::parse(R"(["Automatic","Main","Manual","Bypass Tray"])"));
  EXPECT_EQ((*After)["XDPI"], 600);
  Rig().RemoveQueue(Queue);
  // The same source that remembered the queue is asked again, so a remembered entry must not bring
  // a deleted queue back.
  EXPECT_FALSE(Entry());
}

// The large answers read in one piece say what libcups's own reading says,
// and a refusal keeps libcups's error; the connection serves on.
TEST_F(PrinterInfoOnRig, ReadsLargeAnswersAsLibcupsDoes) {
  // The connection is given the clock's address, so the clock is declared first and outlives it.
  TRequestClock Clock({std::chrono::milliseconds(10000), nullptr});
  http_t* Http = ConnectToServer(&Clock);
  ASSERT_NE(Http, nullptr);
  // Collects the printer names and, on the way, checks that each group has more than ten
  // attributes, so two answers with bare names would not pass as equal.
  auto Names = [](ipp_t* Response) {
    std::vector<std::string> Result;
    ForEachPrinter(Response, [&](const TIppGroup& A) {
      Result.push_back(ippGetString(A.at("printer-name"), 0, nullptr));
      EXPECT_GT(A.size(), 10u);
    });
    return Result;
  };
  // cupsDoRequest frees the request it is given, so a new one is built for each sending.
  auto Request = [] {
    ipp_t* R = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    RequestRecordAttributes(R);
    return R;
  };
  // Both ways of reading take turns on one connection. If either left part of an answer unread,
  // the next request in the loop would go wrong.
  for (int Round = 0; Round < 2; ++Round) {
    TIpp Large = DoLargeRequest(Http, Request(), "/");
    TIpp Usual(cupsDoRequest(Http, Request(), "/"));
    ASSERT_TRUE(Large && Usual);
    // Equal encoded lengths catch missing or shortened attributes that the comparison of names
    // would not notice.
    EXPECT_EQ(ippLength(Large.get()), ippLength(Usual.get()));
    EXPECT_EQ(Names(Large.get()), Names(Usual.get()));
    EXPECT_GE(Names(Large.get()).size(), 3u);
  }
  ipp_t* Missing = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(Missing, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               "ipp://localhost/printers/Zelvio_No_Such_Queue");
  TIpp Refused = DoLargeRequest(Http, Missing, "/");
  // A refusal is still an answer: the response exists and carries the status, and the same status
  // has to be left in cupsLastError for callers that look there.
  ASSERT_TRUE(Refused);
  EXPECT_EQ(ippGetStatusCode(Refused.get()), IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(cupsLastError(), IPP_STATUS_ERROR_NOT_FOUND);
  httpClose(Http);
}

TEST_F(PrinterInfoOnRig, BuildsTheCompleteRecordsFromIppAttributes) {
  TCupsPrinterInfoSource Source;
  Json List = GetPrintersCompleteInfo(Source);
  const Json* Office = Find(List, "name", Rig().Office());
  const Json* Basic = Find(List, "name", Rig().Basic());
  const Json* Raw = Find(List, "name", Rig().Raw());
  ASSERT_TRUE(Office && Basic && Raw);
  EXPECT_EQ(Keys(*Office).size(), 85u);
  // The trailing space is part of the key, as in the empty record.
  EXPECT_EQ(Keys(*Office).back(), "work-offline ");
  EXPECT_TRUE((*Office)["status"].is_null());
  EXPECT_EQ((*Office)["caption"], Rig().Office());
  EXPECT_EQ((*Office)["device-id"], Rig().Office());
  EXPECT_EQ((*Office)["default"], true);
  EXPECT_EQ((*Basic)["default"], false);
  EXPECT_EQ((*Office)["local"], true);
  EXPECT_EQ((*Office)["network"], false);
  EXPECT_EQ((*Office)["horizontal-resolution"], 600);
  EXPECT_EQ((*Basic)["vertical-resolution"], 300);
  EXPECT_EQ((*Office)["description"], "Office printer");
  EXPECT_EQ((*Office)["location"], "Office, first floor");
  EXPECT_EQ((*Office)["port-name"], Rig().Value("ZELVIO_RIG_OFFICE_URI"));
  // No test prints on the basic printer: it is idle.
  EXPECT_EQ((*Basic)["printer-status"], 3);
  EXPECT_EQ((*Basic)["printer-state"], 0);
  EXPECT_EQ((*Office)["work-offline "], false);
  auto Caps = (*Office)["capabilities"].get<std::vector<int>>();
  // Code 3 is listed for the office printer and missing for the basic one, the same split as their
  // duplex values in the basic list.
  EXPECT_NE(std::find(Caps.begin(), Caps.end(), 3), Caps.end());
  // The two lists belong together by position, so their lengths must agree.
  EXPECT_EQ((*Office)["capabilities"].size(), (*Office)["capability-descriptions"].size());
  auto BasicCaps = (*Basic)["capabilities"].get<std::vector<int>>();
  EXPECT_EQ(std::find(BasicCaps.begin(), BasicCaps.end(), 3), BasicCaps.end());
  auto Papers = (*Office)["printer-paper-names"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(Papers.begin(), Papers.end(), "A4"), Papers.end());
  EXPECT_EQ((*Raw)["raw-only"], true);
  EXPECT_EQ((*Office)["raw-only"], false);
}

TEST(PrinterInfoWithoutServer, ReportsTheFailureWithItsPrefix) {
  // libcups keeps the server name per thread. Setting it in a thread of its own leaves the other
  // tests in this process on their server.
  std::thread T([] {
    cupsSetServer("/nonexistent/zelvio/cups.sock");
    TCupsPrinter P;
    TCupsPrinterInfoSource Source;
    try {
      GetPrintersBasicInfo(P, Source);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& E) {
      // rfind from position 0 can match just at the start, so this checks the prefix and leaves
      // the system's own error text after it open.
      EXPECT_EQ(
          std::string(E.what()).rfind("Error trying to get the printers info. Data:\r\n\r\n", 0),
          0u)
          << E.what();
    }
    EXPECT_THROW(GetPrintersCompleteInfo(Source), std::runtime_error);
  });
  T.join();
}

}  // namespace
}  // namespace zelvio::test
