// The printer lists kept by the printers watcher, on a private CUPS server
// of their own: queues added and deleted are listed at once, a printer's
// state shows in the lists and in its modification event, and many
// requests at once share the workers without taking CUPS's clients.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/linux/cups/CupsEvents.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "platform/linux/cups/CupsPrinterInfo.h"
#include "printers/PrinterInfo.h"
#include "printers/PrinterLists.h"
#include "printers/PrintersWatcher.h"
#include "printers/WatcherTestSupport.h"
#include "support/CupsRig.h"

namespace zelvio::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const Json* Find(const Json& List, const std::string& Key, const std::string& Name) {
  for (const auto& Item : List)
    if (Item.is_object() && Item.at(Key) == Name) return &Item;
  return nullptr;
}

// The entry of Name (an empty object, and a failure, when it is missing).
Json Entry(const Json& List, const std::string& Name) {
  if (const Json* Found = Find(List, "name", Name)) return *Found;
  ADD_FAILURE() << Name << " is not listed: " << List.dump();
  return Json::object();
}

int ThreadCount() {
  int Count = 0;
  if (DIR* D = opendir("/proc/self/task")) {
    while (dirent* E = readdir(D))
      if (E->d_name[0] != '.') ++Count;
    closedir(D);
  }
  return Count;
}

class PrinterListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    ASSERT_TRUE(Rig.Ok()) << "the private CUPS server did not start";
    Lists.Follow(&Watcher);
    Watcher.Subscribe(PrinterModificationMask,
                      {this, [this](uint32_t, const TExtendedInfoPrinter& P, bool) {
                         std::lock_guard Guard(Lock);
                         Modified.push_back(PrinterInfoToJSON(P));
                       }});
    Watcher.Start();
    ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed() && Lists.Following(); }));
  }
  void TearDown() override {
    Lists.Stop();
    Watcher.Stop();
  }
  Json List(TListKind Kind) {
    auto A = Lists.AnswerNow(Kind, {10s, nullptr});
    EXPECT_FALSE(A.Error) << *A.Error;
    return A.Result;
  }
  // The last modification event of Queue whose "printer-state" has Bits.
  std::optional<Json> ModifiedWith(const std::string& Queue, uint32_t Bits, bool Set) {
    std::optional<Json> Found;
    WaitFor([&] {
      std::lock_guard Guard(Lock);
      for (const auto& M : Modified)
        if (M["name"] == Queue && M["printer-state"].is_number() &&
            ((M["printer-state"].get<uint32_t>() & Bits) == Bits) == Set)
          Found = M;
      return Found.has_value();
    });
    return Found;
  }

  TPrivateRig Rig;
  TWatcherLog Log;
  TCupsPrinterInfoSource Source;
  TPrinterLists Lists{Source};
  TPrintersWatcher Watcher{NewCupsPrinterEventSource(), Log, {}, &Lists};
  std::mutex Lock;
  std::vector<Json> Modified;
};

TEST_F(PrinterListsTest, AQueueAddedOrDeletedIsListedAtOnce) {
  const std::string Queue = "Zl_Added";
  for (auto Kind : {TListKind::lkNames, TListKind::lkBasic, TListKind::lkComplete})
    EXPECT_EQ(List(Kind).size(), 3u);
  ASSERT_EQ(Rig.Run("lpadmin -p " + Queue + " -E -v file:/dev/null -m raw"), 0);
  // No wait: the request reads the events up to its own arrival.
  const Json Names = List(TListKind::lkNames);
  EXPECT_EQ(Names[0], Rig.Office());  // the default first
  EXPECT_NE(std::find(Names.begin(), Names.end(), Queue), Names.end()) << Names.dump();
  const Json Basic = List(TListKind::lkBasic);
  ASSERT_TRUE(Find(Basic, "name", Queue)) << Basic.dump();
  EXPECT_EQ((*Find(Basic, "name", Queue))["papers"], Json::parse(R"(["Letter","A4","Legal"])"));
  const Json Complete = List(TListKind::lkComplete);
  ASSERT_TRUE(Find(Complete, "name", Queue));
  EXPECT_EQ((*Find(Complete, "name", Queue))["driver-name"], "Local Raw Printer");

  // A queue whose driver changes shows its new trays and resolution.
  ASSERT_EQ(Rig.Run("lpadmin -p " + Queue + " -v " + Rig.Value("ZELVIO_RIG_OFFICE_URI") +
                    " -m everywhere"),
            0);
  // CUPS makes the new driver in the background (the queue reads raw for a
  // moment): once the lists have it, the basic list shows what it can do.
  ASSERT_TRUE(WaitFor([&] {
    return Entry(List(TListKind::lkComplete), Queue)["driver-name"] == "Printer - IPP Everywhere";
  }));
  const Json Changed = List(TListKind::lkBasic);
  ASSERT_TRUE(Find(Changed, "name", Queue));
  EXPECT_EQ((*Find(Changed, "name", Queue))["trays"],
            Json::parse(R"(["Automatic","Main","Manual","Bypass Tray"])"));
  EXPECT_EQ((*Find(Changed, "name", Queue))["XDPI"], 600);

  // The default printer as CUPS has it now, in every list.
  ASSERT_EQ(Rig.Run("lpadmin -d " + Queue), 0);
  EXPECT_EQ(List(TListKind::lkNames)[0], Queue);
  EXPECT_EQ(Entry(List(TListKind::lkComplete), Queue)["default"], true);
  EXPECT_EQ(Entry(List(TListKind::lkBasic), Rig.Office())["default"], false);
  ASSERT_EQ(Rig.Run("lpadmin -d " + Rig.Office()), 0);

  ASSERT_EQ(Rig.Run("lpadmin -x " + Queue), 0);
  for (auto Kind : {TListKind::lkNames, TListKind::lkBasic, TListKind::lkComplete}) {
    const Json After = List(Kind);
    EXPECT_EQ(After.size(), 3u) << After.dump();
    EXPECT_EQ(Find(After, "name", Queue), nullptr);
  }
}

// A stopped printer and one out of paper (a device that reports
// media-empty and stops its queue), in the lists and in the events.
// The basic list, whose raw queues are read in one request and the others
// by selecting them, says of every queue what selecting it on a printer
// object says: the papers and tray names a page then prints with.
TEST_F(PrinterListsTest, TheBasicListSaysWhatSelectingEachQueueSays) {
  // Beside the rig's own: a driver with custom sizes, another, a raw queue.
  ASSERT_EQ(Rig.Run("lpadmin -p Zl_Zebra -E -v file:/dev/null -m drv:///sample.drv/zebra.ppd"), 0);
  ASSERT_EQ(Rig.Run("lpadmin -p Zl_Dymo -E -v file:/dev/null -m drv:///sample.drv/dymo.ppd"), 0);
  ASSERT_EQ(Rig.Run("lpadmin -p Zl_Raw2 -E -v file:/dev/null -m raw"), 0);
  const Json Listed = List(TListKind::lkBasic);
  ASSERT_EQ(Listed.size(), 6u) << Listed.dump();

  TCupsPrinter P;
  const TRequestLimits Limits{10s, nullptr};
  std::vector<std::string> Names;
  for (const auto& [Record, Caps] : Source.TPrinterInfoSource::BasicQueues(P, Limits)) {
    const std::string Name = Record.Caption.Value();
    Names.push_back(Name);
    EXPECT_EQ(Entry(Listed, Name), BasicPrinterToJSON(Record, Caps, false)) << Name;
  }
  EXPECT_EQ(Names.size(), 6u);
  EXPECT_NE(Entry(Listed, "Zl_Zebra")["papers"].size(), 0u);

  // Only the queues without papers or trays are told at once.
  const auto AtOnce = Source.CapabilitiesAtOnce(Names, Limits);
  EXPECT_EQ(AtOnce.count(Rig.Raw()), 1u);
  EXPECT_EQ(AtOnce.count("Zl_Raw2"), 1u);
  for (const auto& Name :
       {Rig.Office(), Rig.Basic(), std::string("Zl_Zebra"), std::string("Zl_Dymo")})
    EXPECT_EQ(AtOnce.count(Name), 0u) << Name;
}

TEST_F(PrinterListsTest, AStoppedOrPaperOutPrinterShowsInTheListsAndItsEvent) {
  ASSERT_EQ(Rig.Run("cupsdisable " + Rig.Raw()), 0);
  auto Event = ModifiedWith(Rig.Raw(), 0x1, true);
  ASSERT_TRUE(Event) << "no modification event";
  EXPECT_EQ((*Event)["printer-status"], 6);
  EXPECT_EQ((*Event)["work-offline "], false);
  const Json Stopped = Entry(List(TListKind::lkComplete), Rig.Raw());
  EXPECT_EQ(Stopped["printer-state"].get<uint32_t>() & 0x1, 0x1u);
  EXPECT_EQ(Stopped["printer-status"], 6);
  EXPECT_EQ(Stopped["extended-printer-status"], 8);  // paused
  ASSERT_EQ(Rig.Run("cupsenable " + Rig.Raw()), 0);
  Event = ModifiedWith(Rig.Raw(), 0x1, false);
  ASSERT_TRUE(Event) << "no modification event when it started again";
  EXPECT_EQ((*Event)["printer-status"], 3);
  EXPECT_EQ(Entry(List(TListKind::lkComplete), Rig.Raw())["printer-state"], 0);

  const std::string Empty = "Zl_Paper_Out";
  ASSERT_EQ(Rig.Run("lpadmin -p " + Empty + " -E -v zelviostate:/media-empty -m raw"), 0);
  ASSERT_GT(PrintRaw(Empty, "needs-paper"), 0) << cupsLastErrorString();
  // Paper out (0x10), error (0x2), stopped (0x1).
  Event = ModifiedWith(Empty, 0x13, true);
  ASSERT_TRUE(Event) << "no paper-out event";
  EXPECT_EQ((*Event)["detected-error-state"], 4);  // no paper
  EXPECT_EQ((*Event)["error-description"], "The printer reports media-empty.");
  EXPECT_EQ((*Event)["extended-printer-status"], 9);  // error
  EXPECT_TRUE((*Event)["status"].is_null());
  const Json Record = Entry(List(TListKind::lkComplete), Empty);
  EXPECT_EQ(Record["printer-state"].get<uint32_t>() & 0x13, 0x13u);
  EXPECT_EQ(Record["detected-error-state"], 4);
  // CUPS reaches it: not offline.
  EXPECT_EQ(Entry(List(TListKind::lkBasic), Empty)["connected"], true);
  Rig.Run("cancel -a " + Empty);
  Rig.Run("lpadmin -x " + Empty);
}

// 300 complete lists at once (half at each level, with queues whose
// capabilities are not known yet) cost the workers the lists have and a
// few CUPS connections: another CUPS client is served meanwhile.
TEST_F(PrinterListsTest, ThreeHundredListsAtOnceLeaveCupsFreeForOthers) {
  ASSERT_EQ(Rig.Run("seq 40 | xargs -P 4 -I{} lpadmin -p Zl_Many_{} -E -v file:/dev/null -m raw"),
            0);
  const int ThreadsBefore = ThreadCount();
  std::mutex Guard;
  std::condition_variable Done;
  int Answered = 0, Failed = 0;
  size_t Shortest = 1000;
  for (int I = 0; I < 300; ++I)
    Lists.Request(I % 2 ? TListKind::lkBasic : TListKind::lkComplete, {10s, nullptr},
                  [&](TListAnswer A) {
                    std::lock_guard G(Guard);
                    ++Answered;
                    if (A.Error) ++Failed;
                    if (!A.Error) Shortest = std::min(Shortest, A.Result.size());
                    Done.notify_all();
                  });
  int ThreadsMost = ThreadCount();
  int LpstatFailures = 0, LpstatRuns = 0;
  for (;;) {
    {
      std::unique_lock G(Guard);
      if (Done.wait_for(G, 10ms, [&] { return Answered == 300; })) break;
    }
    ThreadsMost = std::max(ThreadsMost, ThreadCount());
    ++LpstatRuns;
    if (Rig.Run("lpstat -p " + Rig.Raw()) != 0) ++LpstatFailures;
  }
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(Shortest, 43u);
  EXPECT_EQ(LpstatFailures, 0) << "of " << LpstatRuns;
  EXPECT_LE(ThreadsMost, ThreadsBefore) << "the requests made threads";
  Rig.Run("seq 40 | xargs -P 4 -I{} lpadmin -x Zl_Many_{}");
}

}  // namespace
}  // namespace zelvio::test
