// The small requests answered at once: about, fonts, serial ports, scanners.
#include <gtest/gtest.h>

#include <regex>

#include "MessagingFixture.h"
#include "core/KorUtils.h"
#include "devices/ScannersWatcher.h"
#include "messaging/MiscHandler.h"
#include "support/SaneConfig.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

// The reply's data, after checking that the reply and then the last message
// came for the identifier.
nlohmann::ordered_json Answer(TDispatcherRig& Rig, const std::string& Type) {
  Rig.Connection.Clear();
  Rig.Text(R"({"id":"m1","type":")" + Type + R"("})");
  const auto Texts = Rig.Connection.Texts();
  EXPECT_EQ(Texts.size(), 2u);
  if (Texts.size() != 2) return nullptr;
  EXPECT_EQ(Texts[1], R"({"id":"m1","type":"message","last":true})");
  const auto Reply = nlohmann::ordered_json::parse(Texts[0]);
  EXPECT_EQ(Reply["id"], "m1");
  EXPECT_EQ(Reply["type"], "message");
  EXPECT_EQ(Rig.Manager->HandlerCount(), 0u);
  return Reply["data"];
}

}  // namespace

TEST(MiscHandler, AboutGivesTheVersionText) {
  TDispatcherRig Rig;
  const auto Data = Answer(Rig, "about");
  EXPECT_EQ(Data, (nlohmann::ordered_json{{"result", VersionText()}}));
  EXPECT_TRUE(
      std::regex_match(Data["result"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

TEST(MiscHandler, FontsListIsSortedWithoutRegardToCaseAndReused) {
  TDispatcherRig Rig;
  const auto Data = Answer(Rig, "fonts_list");
  const auto Fonts = Data["result"].get<std::vector<std::string>>();
  ASSERT_FALSE(Fonts.empty());
  for (size_t I = 1; I < Fonts.size(); ++I)
    EXPECT_LE(AsciiLower(Fonts[I - 1]), AsciiLower(Fonts[I]));
  EXPECT_EQ(std::set<std::string>(Fonts.begin(), Fonts.end()).size(), Fonts.size());
  EXPECT_EQ(&FontFamilies(), &FontFamilies());
  EXPECT_EQ(Answer(Rig, "fonts_list"), Data);
}

TEST(MiscHandler, SerialPortsListGivesDevicePaths) {
  TDispatcherRig Rig;
  const auto Data = Answer(Rig, "serial_ports_list");
  ASSERT_TRUE(Data["result"].is_array());
  for (const auto& Port : Data["result"])
    EXPECT_EQ(Port.get<std::string>().rfind("/dev/", 0), 0u) << Port;
}

TEST(MiscHandler, ScannerListAsksTheScannersWatcher) {
  TSaneConfig Config("test\n", "number_of_devices 2\n");
  TScannersWatcher Scanners;
  TDispatcherRig Rig;
  Rig.Manager->ScannersWatcher = &Scanners;
  EXPECT_EQ(Answer(Rig, "scanner_list"),
            (nlohmann::ordered_json{{"result", {"test:0", "test:1"}}}));
  // No scanner source: an empty list.
  Rig.Manager->ScannersWatcher = nullptr;
  EXPECT_EQ(Answer(Rig, "scanner_list"),
            (nlohmann::ordered_json{{"result", nlohmann::ordered_json::array()}}));
}
