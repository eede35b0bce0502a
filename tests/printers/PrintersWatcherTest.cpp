// The printers watcher and the printer event subscriptions of a handler, on a
// private CUPS server of their own (queues are added and deleted); and both
// watchers losing the CUPS server and finding it again.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "messaging/MessagingFixture.h"
#include "platform/linux/cups/CupsEventBell.h"
#include "platform/linux/cups/CupsEvents.h"
#include "printers/PrinterEventSubscription.h"
#include "printers/PrintersWatcher.h"
#include "printers/WatcherTestSupport.h"
#include "support/CupsRig.h"
#include "support/TempDir.h"

namespace zelvio::test {
namespace {

using namespace std::chrono_literals;

// Every printer event a subscriber got: flags and the record's JSON form.
struct TPrinterEvents {
  // Guards Got, which the callback fills while the test body polls it through Snapshot and Count.
  std::mutex Lock;
  std::vector<std::pair<uint32_t, nlohmann::ordered_json>> Got;
  // Builds the event to hand to Subscribe. Its first member is this recorder's address, the key
  // that Unsubscribe takes later. The callback keeps plain pointers to the recorder and to Order,
  // so both must be alive whenever it is called. Recorders given the same Order leave their tags
  // there in the sequence they were called.
  TPrinterChangeEvent Event(std::vector<std::string>* Order = nullptr, std::string Tag = "") {
    return {this, [this, Order, Tag](uint32_t Flags, const TExtendedInfoPrinter& P, bool) {
              std::lock_guard Guard(Lock);
              // The record is turned into JSON inside the call, so nothing here refers to P after
              // the callback returns.
              Got.emplace_back(Flags, PrinterInfoToJSON(P));
              if (Order != nullptr) Order->push_back(Tag);
            }};
  }
  // Returns a copy, so a test can index and compare the events without holding the lock while more
  // arrive.
  std::vector<std::pair<uint32_t, nlohmann::ordered_json>> Snapshot() {
    std::lock_guard Guard(Lock);
    return Got;
  }
  size_t Count() { return Snapshot().size(); }
};

// A page holding 100,000 subscriptions leaves: each withdrawal searched the
// whole list (21.8 s on the main thread). Now the owners' entries are found
// by owner, and the lists are swept when most of them have gone.
TEST(PrintersWatcherSubscriptions, WithdrawingManyOwnersCostsWhatTheyHold) {
  TWatcherLog Log;
  TPrintersWatcher Watcher(nullptr, Log);
  const int Owners = 100000;
  std::vector<int> Tags(Owners);
  std::atomic<int> Calls{0};
  for (int I = 0; I < Owners; ++I)
    Watcher.Subscribe(I % 2 ? PrinterCreationMask : PrinterDeletionMask,
                      {&Tags[I], [&](uint32_t, const TExtendedInfoPrinter&, bool) { ++Calls; }});
  const auto Began = std::chrono::steady_clock::now();
  for (int I = 0; I < Owners; ++I) Watcher.Unsubscribe(&Tags[I]);
  const auto Took = std::chrono::steady_clock::now() - Began;
  std::printf("[ figure ] 100,000 subscriptions withdrawn in %.1f ms\n",
              std::chrono::duration<double, std::milli>(Took).count());
  EXPECT_LT(Took, 2s);
  // Withdrawing again, or what never subscribed, is harmless.
  Watcher.Unsubscribe(&Tags[0]);
  Watcher.Unsubscribe(nullptr);
  EXPECT_EQ(Calls.load(), 0);
}

TEST(PrinterEventRecord, TakesNegativeResolutionsUnsigned) {
  TExtendedInfoPrinter Info;
  Info.Name = "Q";
  Info.Location = "Office";
  // The cast wraps modulo 2^32: 4294967296 - 4 = 4294967292, the number expected in the JSON
  // below.
  Info.HorizontalResolution = static_cast<uint32_t>(-4);
  Info.VerticalResolution = 600;
  const auto J = PrinterInfoToJSON(PrinterEventRecord(Info));
  // Unset fields are still written, as null, so the size does not depend on which fields have a
  // value. J is const, and the const operator[] of nlohmann::json does not insert missing keys, so
  // the lookups below need their keys to exist.
  EXPECT_EQ(J.size(), 85u);
  EXPECT_EQ(J["horizontal-resolution"], 4294967292u);
  EXPECT_EQ(J["vertical-resolution"], 600);
  EXPECT_EQ(J["name"], "Q");
  EXPECT_TRUE(J["status"].is_null());
  // Location was set to "Office" above, so the null shows that PrinterEventRecord leaves it out.
  EXPECT_TRUE(J["location"].is_null());
}

// gtest builds a new fixture object for each test, so each one starts with its own server. Rig and
// Log are members and so outlive the watchers, which are locals of the test bodies.
class PrintersWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVIO_REQUIRE_CUPS_RIG();
    // A fatal failure in SetUp keeps gtest from running the test body, so no queue command is
    // tried without the private server.
    ASSERT_TRUE(Rig.Ok()) << "the private CUPS server did not start";
  }
  TPrivateRig Rig;
  TWatcherLog Log;
};

// CUPS's D-Bus notifier rings the bell on the rig's bus: a watcher that has
// slowed down reads the event at once.
TEST_F(PrintersWatcherTest, TheBellWakesAnIdleWatcherAtOnce) {
  TScopedEnv Bus("DBUS_SYSTEM_BUS_ADDRESS", Rig.Value("ZELVIO_RIG_DBUS").c_str());
  TPrintersWatcher Watcher(NewCupsPrinterEventSource(), Log, {20ms, 1000ms, 10000ms, 100ms});
  TPrinterEvents Modification;
  Watcher.Subscribe(PrinterModificationMask, Modification.Event());
  TCupsEventBell Bell(Log, [&] { Watcher.Wake(); });
  Watcher.Start();
  Bell.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed() && Bell.Listening(); }));
  // Long enough for the watcher to read only every few seconds.
  std::this_thread::sleep_for(4s);
  const auto Changed = std::chrono::steady_clock::now();
  ASSERT_EQ(Rig.Run("cupsdisable " + Rig.Raw()), 0);
  ASSERT_TRUE(WaitFor([&] { return Modification.Count() >= 1; }));
  const auto Took = std::chrono::steady_clock::now() - Changed;
  EXPECT_LT(Took, 1500ms) << "the bell did not wake the watcher";
  EXPECT_GT(Bell.Rings(), 0u);
  Rig.Run("cupsenable " + Rig.Raw());
  Bell.Stop();
  Watcher.Stop();
}

TEST_F(PrintersWatcherTest, AddModifyDeleteReachTheMatchingSubscribersOnly) {
  TPrintersWatcher Watcher(NewCupsPrinterEventSource(), Log);
  TPrinterEvents Creation1, Creation2, Modification, Deletion;
  std::vector<std::string> Order;
  // The two creation subscribers share Order and have another subscription between them, to show
  // that they are called in the order they subscribed.
  Watcher.Subscribe(PrinterCreationMask, Creation1.Event(&Order, "first"));
  Watcher.Subscribe(PrinterModificationMask, Modification.Event());
  Watcher.Subscribe(PrinterCreationMask, Creation2.Event(&Order, "second"));
  Watcher.Subscribe(PrinterDeletionMask, Deletion.Event());
  Watcher.Start();
  // The queue commands start only once the server holds the subscription, so that each change can
  // arrive as an event.
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));

  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Added -E -v file:/dev/null -m raw"), 0);
  // Waiting for the second creation subscriber covers the first too, as that one is called
  // earlier. Each later command also waits for its event, so changes cannot run together.
  ASSERT_TRUE(WaitFor([&] { return Creation2.Count() == 1; }));
  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Added -D 'Changed'"), 0);
  ASSERT_TRUE(WaitFor([&] { return Modification.Count() == 1; }));
  ASSERT_EQ(Rig.Run("lpadmin -x Zw_Added"), 0);
  ASSERT_TRUE(WaitFor([&] { return Deletion.Count() == 1; }));
  // A job printed sends no printer event.
  const int Job = PrintRaw(Rig.Raw(), "no-printer-event");
  ASSERT_GT(Job, 0) << cupsLastErrorString();
  // The IPP job states from canceled upwards (canceled 7, aborted 8, completed 9) are the ended
  // ones, so this accepts any end of the job.
  ASSERT_GE(WaitForJobEnd(Job), IPP_JSTATE_CANCELED);
  // The absence of an event cannot be waited for, so a fixed pause gives a wrong one time to
  // arrive before the snapshots are taken.
  std::this_thread::sleep_for(400ms);

  const auto Added = Creation1.Snapshot();
  ASSERT_EQ(Added.size(), 1u);
  EXPECT_EQ(Added[0].first, pcAddPrinter);
  EXPECT_EQ(Added[0].second["name"], "Zw_Added");
  EXPECT_EQ(Added[0].second["driver-name"], "Local Raw Printer");
  // Both bits of the mask must be set, and the other bits may be anything: 0x1041 would pass,
  // 0x1000 would not.
  EXPECT_EQ(Added[0].second["attributes"].get<uint32_t>() & 0x1001, 0x1001u);
  EXPECT_TRUE(Added[0].second["job-count-since-last-reset"].is_number());
  EXPECT_TRUE(Added[0].second["comment"].is_null());
  EXPECT_EQ(Creation2.Snapshot(), Added);
  EXPECT_EQ(Order, (std::vector<std::string>{"first", "second"}));

  const auto Modified = Modification.Snapshot();
  // The message is evaluated only on failure, and back() is valid then because the wait above has
  // already seen one event.
  ASSERT_EQ(Modified.size(), 1u) << Modified.back().second["name"]
                                 << Modified.back().second["attributes"];
  EXPECT_EQ(Modified[0].first, pcSetPrinter);
  EXPECT_EQ(Modified[0].second["name"], "Zw_Added");

  const auto Deleted = Deletion.Snapshot();
  ASSERT_EQ(Deleted.size(), 1u);
  EXPECT_EQ(Deleted[0].first, pcDeletePrinter);
  EXPECT_EQ(Deleted[0].second["name"], "Zw_Added");
  // Unlike the creation record, the deletion record has no driver name; the queue is known by its
  // name alone.
  EXPECT_TRUE(Deleted[0].second["driver-name"].is_null());
  EXPECT_EQ(Creation1.Count(), 1u);

  // Withdrawn subscribers hear nothing more.
  Watcher.Unsubscribe(&Creation1);
  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Again -E -v file:/dev/null -m raw"), 0);
  // Creation2 is the control: once it has its second event the addition has been delivered, so an
  // unchanged count in Creation1 means it was withdrawn and not merely late.
  ASSERT_TRUE(WaitFor([&] { return Creation2.Count() == 2; }));
  EXPECT_EQ(Creation1.Count(), 1u);
  Rig.Run("lpadmin -x Zw_Again");
}

TEST_F(PrintersWatcherTest, AnnouncesANewQueueBeforeItsChangesAndADeletedOneOnlyOnce) {
  TPrintersWatcher Watcher(NewCupsPrinterEventSource(), Log, {20ms, 200ms});
  std::mutex Lock;
  std::vector<std::pair<uint32_t, std::string>> Got;  // flags and queue, in order
  // One callback body serves all three masks and writes to one list, so the order between
  // different kinds of event can be checked.
  for (uint32_t Mask : {PrinterCreationMask, PrinterModificationMask, PrinterDeletionMask})
    Watcher.Subscribe(Mask, {&Got, [&](uint32_t Flags, const TExtendedInfoPrinter& P, bool) {
                               std::lock_guard Guard(Lock);
                               // A record without a name is stored under an empty string, which
                               // matches neither queue asked for below.
                               Got.emplace_back(Flags, P.Name.HasValue() ? P.Name.Value() : "");
                             }});
  // Gives the flags seen for one queue, oldest first, so front() is its first event and back() its
  // latest.
  auto Of = [&](const std::string& Queue) {
    std::lock_guard Guard(Lock);
    std::vector<uint32_t> Flags;
    for (const auto& [F, Name] : Got)
      if (Name == Queue) Flags.push_back(F);
    return Flags;
  };
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));

  // A raw queue and a queue whose device is a real IPP printer (CUPS sends
  // several state changes before the addition of each).
  const std::string Ipp = Rig.Value("ZELVIO_RIG_BASIC_URI");
  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Raw -E -v file:/dev/null -m raw"), 0);
  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Ipp -E -v " + Ipp + " -m raw"), 0);
  for (const std::string Queue : {"Zw_Raw", "Zw_Ipp"}) {
    ASSERT_TRUE(WaitFor([&] { return !Of(Queue).empty(); })) << Queue;
    // Leaves time for late or repeated events, so the checks see more than the first one.
    std::this_thread::sleep_for(300ms);
    const auto Flags = Of(Queue);
    // Only the place and number of the additions are fixed, and changes may follow. Add, set, set
    // passes; set, add fails here; add, set, add fails the count below.
    EXPECT_EQ(Flags.front(), pcAddPrinter) << Queue << " was changed before it was added";
    EXPECT_EQ(std::count(Flags.begin(), Flags.end(), pcAddPrinter), 1) << Queue;
  }

  ASSERT_EQ(Rig.Run("lpadmin -x Zw_Raw"), 0);
  // back() is valid because the loop above has already seen an event for this queue.
  ASSERT_TRUE(WaitFor([&] { return Of("Zw_Raw").back() == pcDeletePrinter; }));
  // CUPS saves its queues a little after a change; a killed server that had
  // not saved the deletion would bring the queue back.
  const std::string Conf = Rig.Socket().substr(0, Rig.Socket().rfind('/')) + "/conf/printers.conf";
  // grep exits with 0 while the name is still in the file, so the wait ends at the first other
  // status.
  ASSERT_TRUE(WaitFor([&] { return std::system(("grep -q Zw_Raw " + Conf).c_str()) != 0; }));
  // The server restarts: the watcher compares the queues again and must not
  // announce the deleted queue as deleted a second time.
  Rig.KillServer();
  // The loss has to be seen first. Otherwise the next wait could pass at once on the old
  // subscription, before the watcher has compared anything.
  ASSERT_TRUE(WaitFor([&] { return !Watcher.Subscribed(); }));
  Rig.StartServer();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  std::this_thread::sleep_for(500ms);
  const auto Raw = Of("Zw_Raw");
  EXPECT_EQ(std::count(Raw.begin(), Raw.end(), pcDeletePrinter), 1);
  EXPECT_EQ(Raw.back(), pcDeletePrinter);
  // The callbacks use Lock and Got by reference, and these are destroyed before Watcher, which was
  // declared first. Stopping here ends the watcher's work while they still exist.
  Watcher.Stop();
  Rig.Run("lpadmin -x Zw_Ipp");
}

// The event subscriptions the server holds (all users).
int ServerSubscriptions() {
  ipp_t* Request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // False asks for the subscriptions of all users, not only those of the requesting one.
  ippAddBoolean(Request, IPP_TAG_OPERATION, "my-subscriptions", 0);
  // cupsDoRequest frees the request itself, so only the response is deleted below.
  ipp_t* Response = cupsDoRequest(CUPS_HTTP_DEFAULT, Request, "/");
  int Count = 0;
  // Group separators have no name, hence the null check before the comparison. Each subscription
  // carries one id attribute, so counting ids counts subscriptions. Without a response the loop
  // does not run and the result is 0.
  for (ipp_attribute_t* A = ippFirstAttribute(Response); A != nullptr;
       A = ippNextAttribute(Response))
    if (ippGetName(A) != nullptr && std::string(ippGetName(A)) == "notify-subscription-id") ++Count;
  ippDelete(Response);
  return Count;
}

// A server that stops answering or goes away is reported in words, never
// as libcups's "Success" (errno 0) of a request that got no answer.
TEST_F(PrintersWatcherTest, ALostServerIsReportedInWords) {
  const std::string Folder = Rig.Socket().substr(0, Rig.Socket().rfind('/'));
  int Server = 0;
  std::ifstream(Folder + "/run/cupsd.pid") >> Server;
  ASSERT_GT(Server, 0);
  TCupsSubscription Source({"printer-added"}, 300ms);
  std::string Error;
  bool Lost = false;
  ASSERT_TRUE(Source.Open(Error, Lost)) << Error;
  std::vector<TPrintEvent> Events;
  ASSERT_TRUE(Source.Poll(Events, Lost, Error)) << Error;
  // Stopped: the request gets no answer in time.
  kill(Server, SIGSTOP);
  EXPECT_FALSE(Source.Poll(Events, Lost, Error));
  kill(Server, SIGCONT);
  EXPECT_EQ(Error, "lost the CUPS server: it did not answer in time");
  // Gone.
  Source.Disconnect();
  ASSERT_TRUE(Source.Open(Error, Lost)) << Error;
  Rig.KillServer();
  EXPECT_FALSE(Source.Poll(Events, Lost, Error));
  EXPECT_EQ(Error.rfind("lost the CUPS server: ", 0), 0u) << Error;
  EXPECT_EQ(Error.find("Success"), std::string::npos) << Error;
  Rig.StartServer();
}

TEST_F(PrintersWatcherTest, ASubscriptionWhoseCancellationGotNoAnswerIsCancelledLater) {
  // A server that takes connections and never answers: requests time out
  // without reaching CUPS.
  TTempDir Dir;
  const std::string Silent = Dir / "silent.sock";
  const int Listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  std::snprintf(Address.sun_path, sizeof(Address.sun_path), "%s", Silent.c_str());
  ASSERT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
  // The kernel completes connections into the backlog without an accept, so a client connects
  // successfully and then waits for a reply that is never written.
  ASSERT_EQ(listen(Listener, 8), 0);

  // Starting from zero makes the later counts those of Source alone.
  ASSERT_EQ(ServerSubscriptions(), 0);
  TCupsSubscription Source({"printer-added"}, 300ms);
  std::string Error;
  bool Lost = false;
  ASSERT_TRUE(Source.Open(Error, Lost)) << Error;
  const int First = Source.SubscriptionId();
  EXPECT_EQ(ServerSubscriptions(), 1);
  // The connection is lost, and the server that answers next is silent.
  Source.Disconnect();
  cupsSetServer(Silent.c_str());
  EXPECT_FALSE(Source.Open(Error, Lost));
  // The failed Open must not forget the old id, as it is the only means of cancelling that
  // subscription later.
  EXPECT_EQ(Source.UncancelledIds(), std::vector<int>{First});
  // The real server is back: the old subscription goes, one is left.
  cupsSetServer(Rig.Socket().c_str());
  ASSERT_TRUE(Source.Open(Error, Lost)) << Error;
  EXPECT_NE(Source.SubscriptionId(), First);
  EXPECT_TRUE(Source.UncancelledIds().empty());
  // A count of 2 here would mean that the old subscription was left on the server beside the new
  // one.
  EXPECT_EQ(ServerSubscriptions(), 1);
  Source.Cancel();
  EXPECT_EQ(ServerSubscriptions(), 0);
  close(Listener);
}

// A handler that serves the three subscription requests with the subscription helper.
class TPrinterEventsHandler : public TSubscriber {
 public:
  TPrinterEventsHandler(SubscriberManager& M, TRequestType T, const std::string& Id,
                        const nlohmann::ordered_json& Data)
      : TSubscriber(M, T, Id, Data), Type(T) {}
  // Subscribing happens here and not in the constructor; Type is kept as a member because Start
  // takes no arguments.
  void Start() override { Events = std::make_unique<TPrinterEventSubscription>(*this, Type); }
  const TRequestType Type;
  // Empty until Start has run, then destroyed together with the handler.
  std::unique_ptr<TPrinterEventSubscription> Events;
};

// Parses the texts sent so far and keeps those with the given id in sending order, so index 0 is
// the answer to the request and index 1 the first event.
std::vector<nlohmann::ordered_json> MessagesOf(TRecordingConnection& Connection,
                                               const std::string& Id) {
  std::vector<nlohmann::ordered_json> Result;
  for (const auto& Text : Connection.Texts()) {
    auto J = nlohmann::ordered_json::parse(Text);
    if (J["id"] == Id) Result.push_back(J);
  }
  return Result;
}

TEST_F(PrintersWatcherTest, SubscriptionRequestsGetEventsUntilClosed) {
  TPrintersWatcher Watcher(NewCupsPrinterEventSource(), Log);
  Watcher.Start();
  ASSERT_TRUE(WaitFor([&] { return Watcher.Subscribed(); }));
  THandlerServices Services;
  Services.Provide<TPrintersWatcher>(&Watcher);
  TDispatcherRig Page(Services);
  for (auto Type : {rtOnPrinterCreation, rtOnPrinterModification, rtOnPrinterDeletion})
    Page.Manager->SetHandlerFactory(Type,
                                    [](SubscriberManager& M, TRequestType T, const std::string& Id,
                                       const TMessageData& Data) -> std::unique_ptr<Subscriber> {
                                      return std::make_unique<TPrinterEventsHandler>(M, T, Id,
                                                                                     Data.Json());
                                    });
  Page.Text(R"({"id":"c","type":"on_printer_creation","data":{}})");
  Page.Text(R"({"id":"d","type":"on_printer_deletion"})");
  EXPECT_EQ(MessagesOf(Page.Connection, "c"),
            std::vector<nlohmann::ordered_json>{nlohmann::ordered_json::parse(
                R"({"id":"c","type":"message","data":{"result":"OK"}})")});

  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Page -E -v file:/dev/null -m raw"), 0);
  ASSERT_TRUE(WaitFor([&] { return MessagesOf(Page.Connection, "c").size() == 2; }));
  const auto Event = MessagesOf(Page.Connection, "c")[1]["data"];
  EXPECT_EQ(Event["event"], 1);
  EXPECT_EQ(Event["update"].size(), 85u);
  EXPECT_EQ(Event["update"]["name"], "Zw_Page");
  EXPECT_EQ(MessagesOf(Page.Connection, "d").size(), 1u);

  // Close values other than true are ignored; true ends with the last message.
  Page.Text(R"({"id":"c","type":"on_printer_creation","data":"{\"close\":false}"})");
  Page.Text(R"({"id":"c","type":"on_printer_creation","data":"{\"close\":\"true\"}"})");
  EXPECT_TRUE(Page.Manager->HasHandler("c"));
  Page.Text(R"({"id":"c","type":"on_printer_creation","data":"{\"close\":true}"})");
  EXPECT_FALSE(Page.Manager->HasHandler("c"));
  auto Closed = MessagesOf(Page.Connection, "c");
  ASSERT_EQ(Closed.size(), 3u);
  EXPECT_EQ(Closed[2], nlohmann::ordered_json::parse(R"({"id":"c","type":"message","last":true})"));

  ASSERT_EQ(Rig.Run("lpadmin -x Zw_Page"), 0);
  ASSERT_TRUE(WaitFor([&] { return MessagesOf(Page.Connection, "d").size() == 2; }));
  EXPECT_EQ(MessagesOf(Page.Connection, "d")[1]["data"]["event"], 4);
  EXPECT_EQ(MessagesOf(Page.Connection, "c").size(), 3u);

  // The connection going away withdraws the remaining subscription.
  Page.Manager.reset();
  Page.Connection.End();
  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Late -E -v file:/dev/null -m raw"), 0);
  ASSERT_EQ(Rig.Run("lpadmin -x Zw_Late"), 0);
  std::this_thread::sleep_for(300ms);
  Watcher.Stop();
}

TEST_F(PrintersWatcherTest, BothWatchersWaitForAServerAndRecoverAfterItDies) {
  Rig.KillServer();
  TPrintJobsWatcher Jobs(NewCupsJobEventSource(), Log, {20ms, 200ms});
  TPrintersWatcher Printers(NewCupsPrinterEventSource(), Log, {100ms, 200ms});
  TPrinterEvents Added;
  Printers.Subscribe(PrinterCreationMask, Added.Event());
  const auto Begin = std::chrono::steady_clock::now();
  Jobs.Start();
  Printers.Start();
  // There is no server yet, so this shows that Start returns without waiting for a connection.
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 100ms) << "start-up must not block";
  EXPECT_TRUE(WaitFor([&] { return Log.Contains("cannot connect to the CUPS server"); }));
  EXPECT_FALSE(Jobs.Subscribed());

  // The server comes (with a small event store, so that events get dropped later).
  Rig.StartServer("MaxEvents 3");
  // Neither watcher is started again, so both must have kept trying on their own.
  ASSERT_TRUE(WaitFor([&] { return Jobs.Subscribed() && Printers.Subscribed(); }));
  // Prints a job, registers it only afterwards, and waits for its final status. It returns true
  // only if the last call was final and carried this title; the empty check comes first so that
  // back() is valid.
  auto PrintAndFollow = [&](const std::string& Title) {
    TStatusRecorder Recorder;
    const int Id = PrintRaw(Rig.Raw(), Title);
    EXPECT_GT(Id, 0) << cupsLastErrorString();
    Jobs.RegisterJob(Id, Recorder.Event());
    EXPECT_TRUE(Recorder.WaitFinal()) << Title;
    const auto Calls = Recorder.Snapshot();
    return !Calls.empty() && Calls.back().Final && Calls.back().Status["name"] == Title;
  };
  EXPECT_TRUE(PrintAndFollow("after-start"));

  // The server dies and comes back: later jobs still report, queues added
  // while the watcher was away are announced.
  Rig.KillServer();
  EXPECT_TRUE(WaitFor([&] { return !Jobs.Subscribed(); }));
  Rig.StartServer();
  ASSERT_TRUE(WaitFor([&] { return Jobs.Subscribed() && Printers.Subscribed(); }));
  EXPECT_TRUE(PrintAndFollow("after-restart"));
  ASSERT_EQ(Rig.Run("lpadmin -p Zw_Back -E -v file:/dev/null -m raw"), 0);
  // Added was subscribed once, before any server ran, so finding this queue shows that subscribers
  // stay registered across restarts. The name is searched for because other queues may have been
  // announced too.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& [Flags, P] : Added.Snapshot())
      if (P["name"] == "Zw_Back") return true;
    return false;
  }));

  // Events dropped by the server (more than MaxEvents between two reads)
  // are recovered from the jobs themselves.
  TPrintJobsWatcher Slow(NewCupsJobEventSource(), Log, {1500ms, 200ms});
  Slow.Start();
  ASSERT_TRUE(WaitFor([&] { return Slow.Subscribed(); }));
  std::vector<std::unique_ptr<TStatusRecorder>> Recorders;
  std::vector<int> Ids;
  // All four jobs are printed before any is registered, so events can pass before the watcher
  // knows their ids.
  for (int I = 0; I < 4; ++I) {
    Ids.push_back(PrintRaw(Rig.Raw(), "burst-" + std::to_string(I)));
    ASSERT_GT(Ids.back(), 0);
  }
  for (int Id : Ids) {
    // Held by pointer, so each recorder keeps its address when the vector grows.
    Recorders.push_back(std::make_unique<TStatusRecorder>());
    Slow.RegisterJob(Id, Recorders.back()->Event());
  }
  for (auto& R : Recorders) EXPECT_TRUE(R->WaitFinal(10s));
  // Proves that events really were dropped, so the final statuses above came through the recovery.
  EXPECT_TRUE(Log.Contains("CUPS dropped job events"));

  const auto StopBegin = std::chrono::steady_clock::now();
  Slow.Stop();
  Jobs.Stop();
  Printers.Stop();
  // The limit covers all three stops and is shorter than the 1500ms given to Slow, so Stop cannot
  // sit that time out.
  EXPECT_LT(std::chrono::steady_clock::now() - StopBegin, 1s);
}

}  // namespace
}  // namespace zelvio::test
