// Benchmark of how soon a page hears of its print job: the delay from the
// job's creation in CUPS to its first status message on the WebSocket, and
// to its final status.
//
//   job_status_latency [--runs N]
//
// Everything runs in this process against a private CUPS server started for
// the run: the TLS listener and a dispatcher per connection on a main loop
// thread, the print job watcher, and a TLS WebSocket client. The print job
// handler is not part of the program yet, so a handler of this benchmark
// stands in for it (routed from "update" requests): on the main thread it
// creates a job on the raw queue (cupsCreateJob), registers the job with the
// watcher (RegisterJob), then sends the job's few bytes; every status the
// watcher reports goes to the page through the dispatcher's SendMessage.
#include <cups/cups.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CupsBenchRig.h"
#include "core/MainThread.h"
#include "messaging/Subscriber.h"
#include "messaging/SubscriberManager.h"
#include "platform/linux/cups/CupsEvents.h"
#include "printers/PrintJobStatus.h"
#include "printers/PrintJobsWatcher.h"
#include "server/ServerThread.h"
#include "support/MainLoopThread.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "support/WsTestClient.h"

using Clock = std::chrono::steady_clock;
using zelvio::test::TWsKind;

namespace {

const char* const RawQueue = "Zelvio_Raw";

// When the job of the request being measured came back from cupsCreateJob.
std::atomic<Clock::rep> CreatedAt{0};

class TStderrLog : public zelvio::TEventLog {
 public:
  void Write(zelvio::TEventType Type, const std::string& Text) override {
    if (Type == zelvio::TEventType::etError) std::fprintf(stderr, "log: %s\n", Text.c_str());
  }
};

// Stands in for the print job handler: creates a raw job and follows it.
class TJobFollower : public zelvio::TSubscriber {
 public:
  TJobFollower(zelvio::SubscriberManager& M, zelvio::TRequestType T, const std::string& Id,
               const nlohmann::ordered_json& Data)
      : TSubscriber(M, T, Id, Data) {}

  void Start() override {
    const int Job =
        cupsCreateJob(CUPS_HTTP_DEFAULT, RawQueue, ("latency " + ID).c_str(), 0, nullptr);
    CreatedAt = Clock::now().time_since_epoch().count();
    if (Job <= 0) {
      ReportError(std::string("cupsCreateJob failed: ") + cupsLastErrorString(), zelvio::rpClient);
      Finish();
      return;
    }
    JobId = static_cast<uint32_t>(Job);
    Services.Find<zelvio::TPrintJobsWatcher>()->RegisterJob(
        JobId, {this, [this](uint32_t, const zelvio::TPrintJobStatus& Status, bool Final) {
                  nlohmann::ordered_json Message = zelvio::PrintJobStatusToJSON(Status);
                  SendMessage(Message, Final);
                }});
    const std::string Bytes = "latency test\n";
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, RawQueue, Job, "latency.txt", CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(CUPS_HTTP_DEFAULT, Bytes.data(), Bytes.size()) !=
            HTTP_STATUS_CONTINUE ||
        cupsFinishDocument(CUPS_HTTP_DEFAULT, RawQueue) != IPP_STATUS_OK)
      std::fprintf(stderr, "sending the document failed: %s\n", cupsLastErrorString());
  }
  ~TJobFollower() override {
    if (auto* Watcher = Services.Find<zelvio::TPrintJobsWatcher>()) Watcher->RemoveCallbacks(this);
  }

 private:
  uint32_t JobId = 0;
};

double MsSince(Clock::rep Then, Clock::time_point Now) {
  return std::chrono::duration<double, std::milli>(Now - Clock::time_point(Clock::duration(Then)))
      .count();
}

void Print(const char* What, std::vector<double> Ms) {
  std::sort(Ms.begin(), Ms.end());
  std::printf("%-42s median %7.2f ms  min %7.2f  max %7.2f  (n=%zu)\n", What, Ms[Ms.size() / 2],
              Ms.front(), Ms.back(), Ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int Runs = 20;
  for (int I = 1; I + 1 < argc; ++I)
    if (std::string(argv[I]) == "--runs") Runs = std::max(1, std::atoi(argv[I + 1]));

  zelvio::bench::TCupsBenchRig Rig;
  if (!Rig.Ok()) {
    std::fprintf(stderr, "the private CUPS server did not start\n");
    return 1;
  }
  zelvio::test::TTempDir Tmp;
  setenv("TMPDIR", Tmp.Path().c_str(), 1);

  TStderrLog Log;
  zelvio::SetProcessLog(&Log);
  std::vector<double> First, Final;
  {
    zelvio::test::TMainLoopThread Loop;
    zelvio::TPrintJobsWatcher Watcher(zelvio::NewCupsJobEventSource(), Log);
    Watcher.Start();
    for (int I = 0; I < 500 && !Watcher.Subscribed(); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!Watcher.Subscribed()) {
      std::fprintf(stderr, "the print job watcher did not subscribe\n");
      return 1;
    }

    zelvio::THTTPSServerListeningThread Server(0, Loop.Main());
    Server.CertStore = zelvio::test::TestServerCertStore();
    Server.OnCheckOrigin = [&](const std::string&, zelvio::TConnection& C,
                               zelvio::TCertificate& Cert, zelvio::TOriginDecision Decide) {
      zelvio::THandlerRegistry Registry;
      zelvio::RegisterMessagingHandlers(Registry);
      zelvio::THandlerServices Services;
      Services.Provide<zelvio::TPrintJobsWatcher>(&Watcher);
      Services.EventLog = &Log;
      Services.MainThread = &Loop.Main();
      auto Manager = std::make_shared<zelvio::TSubscriberManager>(Registry, Services, C, Cert);
      Manager->SetHandlerFactory(
          zelvio::rtUpdate,
          [](zelvio::SubscriberManager& M, zelvio::TRequestType T, const std::string& Id,
             const zelvio::TMessageData& Data) -> std::unique_ptr<zelvio::Subscriber> {
            return std::make_unique<TJobFollower>(M, T, Id, Data.Json());
          });
      C.SetClient(Manager);
      Decide(true);
    };
    Server.Start();
    for (int I = 0; I < 500 && Server.Port() == 0; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    zelvio::test::TWsTestClient Page;
    if (Page.Connect(Server.Port()) != 101) {
      std::fprintf(stderr, "could not connect: %s\n", Page.Error.c_str());
      return 1;
    }
    for (int Run = 0; Run < Runs + 1; ++Run) {  // the first run warms up
      CreatedAt = 0;
      Page.SendText(R"({"id":"job)" + std::to_string(Run) + R"(","type":"update"})");
      Clock::time_point FirstAt{}, FinalAt{};
      std::string FinalState;
      for (;;) {
        const auto M = Page.Read(std::chrono::seconds(30));
        const auto Now = Clock::now();
        if (M.Kind != TWsKind::wkText) {
          std::fprintf(stderr, "the page got no status (run %d)\n", Run);
          return 1;
        }
        const auto J = nlohmann::ordered_json::parse(M.Data);
        if (J["type"] == "error") {
          std::fprintf(stderr, "%s\n", M.Data.c_str());
          return 1;
        }
        if (J.contains("last")) break;
        if (FirstAt == Clock::time_point{}) FirstAt = Now;
        FinalAt = Now;
        FinalState = J["data"]["state-description"].is_string()
                         ? J["data"]["state-description"].get<std::string>()
                         : std::string();
      }
      if (Run == 0) continue;
      First.push_back(MsSince(CreatedAt, FirstAt));
      Final.push_back(MsSince(CreatedAt, FinalAt));
      if (Run == 1) std::printf("(final status of a job: \"%s\")\n", FinalState.c_str());
    }
    // The order of the program's stop: hand-overs cancelled, watcher stopped,
    // listener ended.
    Loop.Main().Cancel();
    Watcher.Stop();
    Server.Terminate();
  }
  zelvio::SetProcessLog(nullptr);
  Print("job created -> first status on the page", First);
  Print("job created -> final status on the page", Final);
  return 0;
}
