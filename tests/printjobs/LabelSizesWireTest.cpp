// Label sizes as they reach the printer: a page's own paper size goes to
// CUPS as exactly that size (CUPS's Zebra ZPL driver says what it got in
// the ZPL it writes: ^PW the width in dots at 203 dpi, and the label's
// graphic ~DG its bytes and bytes per row, so its rows are the length),
// and a printer that cannot take the size refuses the job before it is
// created. Over a real TLS WebSocket to the whole service and the private
// CUPS server.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "KindsTestSupport.h"
#include "core/ScopeGuard.h"
#include "support/CupsRig.h"
#include "support/JobMessages.h"
#include "support/Packages.h"
#include "support/RigWireTest.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The raw device's files that were not there in Before, once one is.
std::string NewOutput(const TCupsRig& Cups, const std::vector<std::string>& Before) {
  for (int Try = 0; Try < 200; ++Try) {
    for (const auto& F : Cups.RawOutputFiles())
      if (std::find(Before.begin(), Before.end(), F) == Before.end()) {
        std::ifstream In(F, std::ios::binary);
        std::stringstream Text;
        Text << In.rdbuf();
        return Text.str();
      }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

int ZplWidth(const std::string& Zpl) {
  std::smatch Match;
  if (!std::regex_search(Zpl, Match, std::regex("\\^PW([0-9]+)"))) return -1;
  return std::stoi(Match[1].str());
}

int ZplLength(const std::string& Zpl) {
  std::smatch Match;
  if (!std::regex_search(Zpl, Match, std::regex("~DG[^,]*,([0-9]+),([0-9]+)"))) return -1;
  return std::stoi(Match[1].str()) / std::max(1, std::stoi(Match[2].str()));
}

class LabelSizesWireTest : public TRigWireTest {};

TEST_F(LabelSizesWireTest, CustomSizesReachTheZplDriverAsThatSize) {
  const auto& Cups = TCupsRig::Get();
  const std::string Queue = Cups.AddDriverQueue(UniqueName("Zebra"), "drv:///sample.drv/zebra.ppd");
  const TScopeGuard Remove([&Cups, Queue] { Cups.RemoveQueue(Queue); });
  TWsTestClient Page;
  Open(Page);
  struct TCase {
    std::string Paper;
    int Width, Length;  // dots at 203 dpi
  };
  // Sizes the driver names, and one it does not (only its custom range).
  const std::vector<TCase> Cases = {
      {"Custom.4x6in", 812, 1218},         {"Custom.2x1in", 406, 203},
      {"Custom.101.6x152.4mm", 812, 1218}, {"Custom.3.3x2.1in", 670, 426},
      {"Custom.216x144pt", 609, 406},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Paper);
    const auto Before = Cups.RawOutputFiles();
    const std::string Id = "label" + std::to_string(100 + ++N);
    const json Target = {{"type", 1}, {"name", Queue}, {"paper", C.Paper}};
    Page.SendBinary(
        JobFrame(Package(MakeZip({{"1,1,label.png", SolidPng(200, 120)}}), Target.dump()), Id));
    const auto Messages = ReadRequest(Page, Id, 60s);
    ASSERT_TRUE(EndedWith(Messages, "ClientPrintJob done"))
        << ::testing::PrintToString(Errors(Messages));
    const std::string Zpl = NewOutput(Cups, Before);
    ASSERT_FALSE(Zpl.empty());
    EXPECT_NEAR(ZplWidth(Zpl), C.Width, 3);
    EXPECT_NEAR(ZplLength(Zpl), C.Length, 3);
  }
}

TEST_F(LabelSizesWireTest, APrinterThatCannotTakeTheSizeRefusesTheJobBeforeItIsCreated) {
  const auto& Cups = TCupsRig::Get();
  TWsTestClient Page;
  Open(Page);
  // The basic printer takes A4 and A5 only.
  const json Target = {{"type", 1}, {"name", Cups.Basic()}, {"paper", "Custom.4x6in"}};
  for (const std::string& File : {std::string("1,1,label.png"), std::string("1,1,label.txt")}) {
    SCOPED_TRACE(File);
    const std::string Body = File.ends_with(".png") ? SolidPng(200, 120) : "label\n";
    Page.SendBinary(JobFrame(Package(MakeZip({{File, Body}}), Target.dump()), "nolabel1"));
    const auto Messages = ReadRequest(Page, "nolabel1", 60s);
    EXPECT_EQ(Errors(Messages),
              std::vector<std::string>{"Job cancelled: The paper \"Custom.4x6in\" (101.6 x 152.4 "
                                       "mm) is not a size the printer \"" +
                                       Cups.Basic() +
                                       "\" can take: it takes only its own papers (file \"" +
                                       File.substr(4) + "\")"});
    EXPECT_TRUE(Statuses(Messages).empty()) << "a spooler job was created";
  }
}

}  // namespace
