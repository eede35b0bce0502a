// "printers_list" and "printers_complete_list" through the dispatcher (the
// request's data travels as JSON text).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "messaging/MessagingFixture.h"
#include "platform/linux/cups/CupsPrinterInfo.h"
#include "printers/InfoPrintersHandler.h"
#include "printers/PrinterLists.h"
#include "support/CupsRig.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

// Sends one request and hands back the "data" of its first reply frame. Earlier frames are cleared
// first, so the wait for two frames counts this request's alone and gives up after 500 pauses of
// 10 ms, about five seconds. The closing frame is compared as literal text, so a request has to
// carry the id "p1".
nlohmann::ordered_json Answer(TDispatcherRig& Rig, const std::string& Request) {
  Rig.Connection.Clear();
  Rig.Text(Request);
  // The reply comes from the handler's worker thread.
  for (int I = 0; I < 500 && Rig.Connection.Texts().size() < 2; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto Texts = Rig.Connection.Texts();
  EXPECT_EQ(Texts.size(), 2u);
  // EXPECT_EQ does not leave the function, so this guards the indexing below. The caller gets JSON
  // null, whose "result" then fails the is_array check.
  if (Texts.size() != 2) return nullptr;
  EXPECT_EQ(Texts[1], R"({"id":"p1","type":"message","last":true})");
  return nlohmann::ordered_json::parse(Texts[0])["data"];
}

TEST(InfoPrintersHandler, ChoosesTheCompleteLevelOnlyForTheNumberOne) {
  struct {
    const char* Data;
    int Level;
  } Cases[] = {{R"({"detail_level":1})", 1},
               {R"({"detail_level":1.0})", 1},
               {R"({"detail_level":"1"})", 0},
               {R"({"detail_level":2})", 0},
               {R"({"detail_level":-1})", 0},
               {R"({})", 0},
               {R"(null)", 0},
               {R"([1])", 0}};
  // 1.0 counts as the number one while the string "1" does not, and null or an array gives level 0
  // instead of an error.
  for (const auto& C : Cases)
    EXPECT_EQ(TInfoPrintersHandler::DetailLevel(nlohmann::ordered_json::parse(C.Data)), C.Level)
        << C.Data;
}

TEST(InfoPrintersHandler, AnswersBothListsFromThePrivateServer) {
  ZELVIO_REQUIRE_CUPS_RIG();
  TCupsPrinterInfoSource Source;
  // No watcher: each request reads CUPS.
  TPrinterLists Lists(Source);
  // The services point at the locals above, which therefore have to be declared before the rig and
  // outlive it.
  THandlerServices Services;
  Services.Provide<TPrinterInfoSource>(&Source);
  Services.Provide<TPrinterLists>(&Lists);
  TDispatcherRig Rig(Services, {}, RegisterPrinterHandlers);
  auto Names = Answer(Rig, R"({"id":"p1","type":"printers_list"})");
  ASSERT_TRUE(Names["result"].is_array());
  EXPECT_EQ(Names["result"][0], TCupsRig::Get().Office());
  auto Basic =
      Answer(Rig, R"({"id":"p1","type":"printers_complete_list","data":"{\"detail_level\":0}"})");
  ASSERT_TRUE(Basic["result"].is_array());
  EXPECT_TRUE(Basic["result"][0].contains("XDPI"));
  auto Complete =
      Answer(Rig, R"({"id":"p1","type":"printers_complete_list","data":"{\"detail_level\":1}"})");
  ASSERT_TRUE(Complete["result"].is_array());
  // The same 85 keys that PrinterInfoToJSON writes for an empty record, so missing values keep
  // their place.
  EXPECT_EQ(Complete["result"][0].size(), 85u);
  EXPECT_TRUE(Complete["result"][0]["status"].is_null());
}

}  // namespace
