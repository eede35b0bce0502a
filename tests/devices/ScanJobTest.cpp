// Scan jobs as a page sends them, over a real TLS WebSocket to the whole
// service, scanning with SANE's test backend through a private configuration.
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <thread>

#include "devices/ClientScanJobParser.h"
#include "devices/ScanJobHandler.h"
#include "devices/ScannerDevice.h"
#include "support/SaneConfig.h"
#include "support/ServiceRig.h"
#include "support/WsTestClient.h"

using namespace zelvio;
using namespace zelvio::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// SANE unloads its backends at sane_exit; kept loaded, what the test backend
// leaves allocated is reported under its own name (and suppressed) rather
// than from an unknown module.
[[maybe_unused]] void* const KeepTestBackend =
    dlopen("/usr/lib/x86_64-linux-gnu/sane/libsane-test.so.1", RTLD_NOW | RTLD_NODELETE);

// The test backend's page: 80 x 100 mm unless a test says otherwise.
const std::string Page80x100 = "number_of_devices 2\nbr_x 80.0\nbr_y 100.0\n";

struct TDecoded {
  int Width = 0, Height = 0, Channels = 0;
};

TDecoded Decode(const std::string& File) {
  GdkPixbufLoader* Loader = gdk_pixbuf_loader_new();
  TDecoded D;
  if (gdk_pixbuf_loader_write(Loader, reinterpret_cast<const guchar*>(File.data()), File.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(Loader, nullptr)) {
    GdkPixbuf* P = gdk_pixbuf_loader_get_pixbuf(Loader);
    D = {gdk_pixbuf_get_width(P), gdk_pixbuf_get_height(P), gdk_pixbuf_get_n_channels(P)};
  }
  g_object_unref(Loader);
  return D;
}

unsigned Big16(const std::string& S, size_t At) {
  return (static_cast<unsigned char>(S[At]) << 8) | static_cast<unsigned char>(S[At + 1]);
}
unsigned Big32(const std::string& S, size_t At) { return (Big16(S, At) << 16) | Big16(S, At + 2); }

class ScanJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Page.Connect(Rig.Port()), 101) << Page.Error;
    ASSERT_EQ(Page.Read().Kind, TWsKind::wkText);  // greeting
  }
  void SetScanTimeout(std::chrono::milliseconds Limit) {
    Rig.OnMain([&] { Rig.Devices().ScanTimeout = Limit; });
  }

  void Scan(const std::string& Id, const json& Data) {
    Page.SendText(json{{"id", Id}, {"type", "scan_job"}, {"data", Data.dump()}}.dump());
  }
  // The next message: text as JSON, binary as {"binary": bytes}; null on
  // time-out or end.
  json Next(std::chrono::milliseconds Timeout = 10s) {
    const auto M = Page.Read(Timeout);
    if (M.Kind == TWsKind::wkBinary)
      return {{"binary", json::binary_t(std::vector<uint8_t>(M.Data.begin(), M.Data.end()))}};
    if (M.Kind != TWsKind::wkText) return nullptr;
    return json::parse(M.Data);
  }
  // A scan that works: "Parsing OK", the file (identifier stripped), last.
  std::string ScanFile(const std::string& Id, const json& Data) {
    Scan(Id, Data);
    const json Started = Next();
    EXPECT_EQ(Started["data"], json({{"result", "Parsing OK. Starting scanning"}})) << Started;
    const json File = Next(30s);
    if (!File.contains("binary")) {
      ADD_FAILURE() << File;
      return {};
    }
    const auto& Bytes = File["binary"].get_binary();
    std::string Out(Bytes.begin(), Bytes.end());
    EXPECT_EQ(Out.substr(Out.size() - Id.size()), Id);
    EXPECT_TRUE(Next().value("last", false));
    return Out.substr(0, Out.size() - Id.size());
  }

  // Made before the rig points TMPDIR at its private home, which goes with
  // each test.
  const std::string& SaneFolder = TSaneConfig::Folder();
  TServiceRig Rig;
  TWsTestClient Page;
};

TEST_F(ScanJob, ColourJpegByDefaultAndGreyPngWithTheirResolution) {
  TSaneConfig Config("test\n", Page80x100);
  // 80 x 100 mm at 75 dpi.
  const int Width = static_cast<int>(std::lround(80 / 25.4 * 75));
  const int Height = static_cast<int>(std::lround(100 / 25.4 * 75));

  const std::string Jpeg = ScanFile("jpeg-one", {{"scanner_name", "test:0"}, {"resolution", 75}});
  ASSERT_GT(Jpeg.size(), 20u);
  EXPECT_EQ(Jpeg.substr(0, 2), "\xff\xd8");
  ASSERT_EQ(Jpeg.substr(6, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(Jpeg[13], 1);  // dots per inch
  EXPECT_EQ(Big16(Jpeg, 14), 75u);
  EXPECT_EQ(Big16(Jpeg, 16), 75u);
  const TDecoded J = Decode(Jpeg);
  EXPECT_NEAR(J.Width, Width, 1);
  EXPECT_NEAR(J.Height, Height, 1);
  EXPECT_EQ(J.Channels, 3);

  const std::string Png = ScanFile("png-grey", {{"scanner_name", "test:1"},
                                                {"resolution", 75},
                                                {"pixel_mode", 0},
                                                {"output_image_format", 1}});
  ASSERT_GT(Png.size(), 33u);
  EXPECT_EQ(Png.substr(1, 3), "PNG");
  EXPECT_EQ(Png[25], 0);  // colour type: grey
  const size_t Phys = Png.find("pHYs");
  ASSERT_NE(Phys, std::string::npos);
  EXPECT_EQ(Big32(Png, Phys + 4), 2953u);  // 75 dpi in dots per metre
  EXPECT_EQ(Png[Phys + 12], 1);            // unit: metre
  const TDecoded P = Decode(Png);
  EXPECT_NEAR(P.Width, Width, 1);
  EXPECT_NEAR(P.Height, Height, 1);

  // Format 2 is JPEG as well.
  const std::string Other = ScanFile(
      "jpeg-two", {{"scanner_name", "test:0"}, {"resolution", 50}, {"output_image_format", 2}});
  EXPECT_EQ(Other.substr(0, 2), "\xff\xd8");

  const std::string Log = Rig.Log.All();
  EXPECT_NE(Log.find("Scan job jpeg-one started"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Scan job jpeg-one ended"), std::string::npos) << Log;
}

TEST_F(ScanJob, RejectedJobsAnswerTheFirstRuleBrokenThenEnd) {
  TSaneConfig Config("test\n", Page80x100);
  const std::vector<std::pair<json, std::string>> Cases = {
      {json::object(), "Scanner name is required"},
      {{{"scanner_name", ""}, {"resolution", 75}}, "Scanner name is required"},
      {{{"scanner_name", "test:0"}, {"pixel_mode", 3}, {"resolution", 0}}, "Invalid pixel mode"},
      {{{"scanner_name", "test:0"}, {"output_image_format", 3}}, "Resolution is required"},
      {{{"scanner_name", "test:0"}, {"resolution", "75"}}, "Resolution is required"},
      {{{"scanner_name", "test:0"}, {"resolution", 75.5}}, "Resolution is required"},
      {{{"scanner_name", "test:0"}, {"resolution", 75}, {"output_image_format", 3}},
       "Invalid output image format"},
      // Letter case counts: SANE would open some backend under this name.
      {{{"scanner_name", "TEST:0"}, {"resolution", 75}}, "Cannot find device 'TEST:0'"},
      {{{"scanner_name", "test:7"}, {"resolution", 75}}, "Cannot find device 'test:7'"},
  };
  int N = 0;
  for (const auto& [Data, Text] : Cases) {
    SCOPED_TRACE(Data.dump());
    const std::string Id = "bad" + std::to_string(N++);
    Scan(Id, Data);
    const json Error = Next();
    EXPECT_EQ(Error, json({{"id", Id}, {"type", "error"}, {"data", Text}}));
    EXPECT_EQ(Next(), json({{"id", Id}, {"type", "message"}, {"last", true}}));
  }
}

TEST_F(ScanJob, AFailedReadIsReportedThenTheRequestEnds) {
  TSaneConfig Config(
      "test\n",
      Page80x100 + "enable-test-options true\nread-status-code \"SANE_STATUS_IO_ERROR\"\n");
  Scan("fails", {{"scanner_name", "test:0"}, {"resolution", 50}});
  EXPECT_EQ(Next()["data"]["result"], "Parsing OK. Starting scanning");
  const json Error = Next();
  EXPECT_EQ(Error.value("type", ""), "error") << Error;
  EXPECT_EQ(Error.value("data", ""), "Could not start scan job. Error during device I/O");
  EXPECT_EQ(Next(), json({{"id", "fails"}, {"type", "message"}, {"last", true}}));
}

// A scan whose backend waits 200 ms before each piece it hands over: about
// 10 s at 300 dpi.
const std::string SlowScan = Page80x100 +
                             "enable-test-options true\nread-limit true\nread-limit-size "
                             "1\nread-delay true\nread-delay-duration 200000\n";

TEST_F(ScanJob, ASlowScanEndsAtTheTimeOut) {
  TSaneConfig Config("test\n", SlowScan);
  SetScanTimeout(500ms);
  Scan("slow", {{"scanner_name", "test:0"}, {"resolution", 300}});
  EXPECT_EQ(Next()["data"]["result"], "Parsing OK. Starting scanning");
  const auto Began = std::chrono::steady_clock::now();
  const json Error = Next();
  EXPECT_EQ(Error.value("data", ""), "Could not start scan job. Timeout") << Error;
  EXPECT_EQ(Next(), json({{"id", "slow"}, {"type", "message"}, {"last", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 2s);
  // The service goes on: another page's request is answered.
  Page.SendText(R"({"id": "p", "type": "ping"})");
  json M = Next();
  while (!M.is_null() && M.value("id", "") != "p") M = Next();
  EXPECT_FALSE(M.is_null());
}

TEST_F(ScanJob, AConnectionEndingMidScanCancelsIt) {
  TSaneConfig Config("test\n", SlowScan);
  Scan("dropped", {{"scanner_name", "test:0"}, {"resolution", 300}});
  EXPECT_EQ(Next()["data"]["result"], "Parsing OK. Starting scanning");
  const auto Began = std::chrono::steady_clock::now();
  Page.Drop();
  while (Rig.ConnectionCount() != 0 && std::chrono::steady_clock::now() - Began < 10s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Rig.ConnectionCount(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - Began, 2s);
  EXPECT_EQ(Rig.Log.All().find("left to the driver"), std::string::npos);
}

// A time-out that falls during the connect, or right at its end: the
// outcomes come in one order, "Parsing OK" never after an error. SANE's test
// backend connects at once, so its opener is held back here for a while.
TEST(ScanJobThread, ATimeOutDuringTheConnectEndsBeforeAnyAnnouncement) {
  TSaneConfig Config("test\n", Page80x100);
  const TClientScanJobParser Parser(
      nlohmann::ordered_json{{"scanner_name", "test:0"}, {"resolution", 50}});
  for (int Round = 0; Round < 12; ++Round) {
    SCOPED_TRACE(Round);
    // The first round well inside the connect, the others around its end.
    const auto Delay = Round == 0 ? 400ms : std::chrono::milliseconds(40 + Round % 4 * 5);
    auto Device = std::make_unique<TScannerDevice>(
        Parser, [Delay](const std::string& Name, bool Color, int Resolution) {
          std::this_thread::sleep_for(Delay);
          return OpenSaneScanner(Name, Color, Resolution);
        });
    std::mutex Lock;
    std::vector<std::string> Events;
    auto Add = [&](const std::string& E) {
      std::lock_guard Guard(Lock);
      Events.push_back(E);
    };
    {
      TScanJobHandlerThread Thread(std::move(Device), Round == 0 ? 100ms : 50ms);
      Thread.OnConnected = [&] { Add("connected"); };
      Thread.OnConnectError = [&](const std::string& Text) { Add("connect error: " + Text); };
      Thread.OnDone = [&](TScanJobHandlerThread&) { Add("done"); };
      Thread.OnError = [&](TScanJobHandlerThread& T) { Add("error: " + T.ErrorText); };
      Thread.Start();
      std::this_thread::sleep_for(Delay + 300ms);
    }
    std::lock_guard Guard(Lock);
    ASSERT_FALSE(Events.empty());
    if (Events[0] == "connected") {
      ASSERT_EQ(Events.size(), 2u);
      EXPECT_TRUE(Events[1] == "done" || Events[1].rfind("error: ", 0) == 0) << Events[1];
    } else {
      EXPECT_EQ(Events,
                std::vector<std::string>{"connect error: Could not start scan job. Timeout"});
    }
    if (Round == 0) {
      EXPECT_EQ(Events[0], "connect error: Could not start scan job. Timeout");
    }
  }
}

}  // namespace
