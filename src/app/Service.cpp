#include "app/Service.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/MainThread.h"
#include "core/SerialPortList.h"
#include "core/Settings.h"
#include "core/WorkQueue.h"
#include "devices/DeviceHandlers.h"
#include "devices/ScannersWatcher.h"
#include "messaging/SubscriberManager.h"
#include "platform/linux/cups/CupsEvents.h"
#include "platform/linux/cups/CupsPrinterInfo.h"
#include "printers/InfoPrintersHandler.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrintersWatcher.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/PrintJobHandler.h"
#include "server/SiteLists.h"
#include "server/WhiteListForm.h"

namespace zelvio {

namespace {

// A setting of the listener: the default when no settings are loaded, or
// when a number is not positive.
template <class T>
T ConfigValue(const char* Key, T Default) {
  try {
    if constexpr (std::is_same_v<T, bool>) {
      return GetConfigBool(Key, Default);
    } else {
      const int Value = GetConfigInt(Key, Default);
      return Value > 0 ? Value : Default;
    }
  } catch (const std::logic_error&) {
    return Default;
  }
}

}  // namespace

TService::TService(TEventLog& EventLog, TMainThread& MainThread, uint16_t Port)
    : Log(EventLog), Main(MainThread), RequestedPort(Port) {}

TService::~TService() {
  *Alive = false;
  Stop();
}

void TService::Start(TCertStore Store) {
  // The printers subsystem on CUPS. The watchers subscribe in the
  // background: start-up never waits for CUPS.
  PrinterInfo = std::make_unique<TCupsPrinterInfoSource>();
  PrintJobsWatcher = std::make_unique<TPrintJobsWatcher>(NewCupsJobEventSource(), Log);
  PrintJobsWatcher->Start();
  PrintersWatcher = std::make_unique<TPrintersWatcher>(NewCupsPrinterEventSource(), Log);
  PrintersWatcher->Start();
  ScannersWatcher = std::make_unique<TScannersWatcher>();

  RegisterMessagingHandlers(Registry);
  RegisterPrinterHandlers(Registry);
  RegisterPrintJobHandlers(Registry);
  RegisterDeviceHandlers(Registry);
  PrintQueue = std::make_unique<TWorkQueue>("zelvio-print");
  Services.PrintQueue = PrintQueue.get();
  Services.PrintJobsWatcher = PrintJobsWatcher.get();
  Services.PrintersWatcher = PrintersWatcher.get();
  Services.PrinterInfo = PrinterInfo.get();
  Services.ScannersWatcher = ScannersWatcher.get();
  Services.SerialPorts = [] { return ListSerialPorts(); };
  Services.EventLog = &Log;
  Services.MainThread = &Main;

  {
    std::lock_guard G(ListenerLock);
    Listener = std::make_unique<THTTPSServerListeningThread>(RequestedPort, Main);
  }
  Listener->SSLMode = true;
  Listener->CertStore = std::move(Store);
  // The listener's limits; defaults when no settings are loaded (tests).
  Listener->ListenOnNetwork = ConfigValue("ListenOnNetwork", false);
  Listener->MaxPages = static_cast<size_t>(ConfigValue("MaxPages", 256));
  Listener->SendQueueLimit = static_cast<uint64_t>(ConfigValue("SendQueueLimitMiB", 64)) << 20;
  Listener->SendTimeout = std::chrono::seconds(ConfigValue("SendTimeoutSeconds", 30));
  Listener->SendQueueTotalLimit = static_cast<uint64_t>(ConfigValue("SendQueueTotalMiB", 1024))
                                  << 20;
  // What one page may hold at once, and the bounds of its requests' JSON.
  PageLimits.Json.MaxMembers = static_cast<size_t>(ConfigValue("MaxJsonMembers", 1000));
  PageLimits.Json.MaxElements = static_cast<size_t>(ConfigValue("MaxJsonElements", 100000));
  PageLimits.Subscriptions = static_cast<size_t>(ConfigValue("MaxSubscriptionsPerPage", 1000));
  PageLimits.Lists = static_cast<size_t>(ConfigValue("MaxListRequestsPerPage", 8));
  PageLimits.Scans = static_cast<size_t>(ConfigValue("MaxScansPerPage", 4));
  PageLimits.SerialSessions = static_cast<size_t>(ConfigValue("MaxSerialSessionsPerPage", 16));
  PageLimits.PrintJobs = static_cast<size_t>(ConfigValue("MaxPrintJobsPerPage", 100));
  Listener->OnCheckOrigin = [this](const std::string& Origin, TConnection& Connection,
                                   TCertificate& DecryptCert, TOriginDecision Decide) {
    CheckOrigin(Origin, Connection, DecryptCert, std::move(Decide));
  };
  Listener->OnServerState = [this](TServerState State) {
    if (OnServerState) OnServerState(State);
  };
  Listener->OnServerError = [this](const std::string& Text) { Log.Error(Text); };
  Listener->Start();
}

void TService::CheckOrigin(const std::string& Origin, TConnection& Connection,
                           TCertificate& DecryptCert, TOriginDecision Decide) {
  if (Stopping) return Decide(false);
  switch (GetSitePermission(Origin)) {
    case TSitePermission::spAllowed:
      Accept(Connection, DecryptCert);
      return Decide(true);
    case TSitePermission::spBlocked:
      return Decide(false);
    case TSitePermission::spUnknown:
      Asks.push_back({Origin, &Connection, &DecryptCert, std::move(Decide)});
      return AskNext();
  }
}

void TService::AskNext() {
  if (Asking || Asks.empty()) return;
  Asking = true;
  auto Ask = std::make_shared<TAsk>(std::move(Asks.front()));
  Asks.pop_front();
  // The answer comes later on the main thread (or at once when headless).
  TWhiteListAskForm::AskUser(Ask->Origin, [this, Ask, Alive = Alive](bool Allow) {
    if (!*Alive) return Ask->Decide(false);
    Asking = false;
    if (Allow && !Stopping) Accept(*Ask->Connection, *Ask->DecryptCert);
    Ask->Decide(Allow && !Stopping);
    AskNext();
  });
}

void TService::Accept(TConnection& Connection, const TCertificate& DecryptCert) {
  const nlohmann::ordered_json Greeting = {{"version", VersionText()}, {"connection", "CONNECTED"}};
  Connection.SendText(Greeting.dump());
  auto Manager =
      std::make_shared<TSubscriberManager>(Registry, Services, Connection, DecryptCert, PageLimits);
  Connection.SetClient(Manager);
}

void TService::Stop() {
  // Sites still waiting for the person are refused; an open dialog's late
  // answer refuses too.
  Stopping = true;
  while (!Asks.empty()) {
    auto Decide = std::move(Asks.front().Decide);
    Asks.pop_front();
    Decide(false);
  }
  if (!Listener && !ScannersWatcher && !PrintJobsWatcher && !PrintersWatcher && !PrintQueue) return;
  // Release every connection that waits for the main thread: this thread is
  // about to wait for them.
  Main.Cancel();
  // The job printing now gives up at its next wait or file; queued jobs are
  // dropped (their files deleted). Before the watchers: it registers jobs.
  if (PrintQueue) PrintQueue->Stop();
  // The LibreOffice kept for office documents goes with the print thread.
  StopOfficeInstance();
  if (PrintJobsWatcher) PrintJobsWatcher->Stop();
  if (PrintersWatcher) PrintersWatcher->Stop();
  if (Listener) {
    Listener->Terminate();
    std::unique_ptr<THTTPSServerListeningThread> Ending;
    {
      std::lock_guard G(ListenerLock);
      Ending = std::move(Listener);
    }
    Ending.reset();
  }
  // Freed only now: the handlers of the connections just ended withdrew
  // their callbacks from the watchers on their way out, and a scanner
  // discovery still running answers dispatchers that have gone (nobody).
  PrintJobsWatcher.reset();
  PrintersWatcher.reset();
  PrinterInfo.reset();
  ScannersWatcher.reset();
  PrintQueue.reset();
  Services = {};
}

void TService::ReplaceServerCertificate(const TCertStore& Store) {
  std::lock_guard G(ListenerLock);
  if (Listener) Listener->ReplaceCertStore(Store);
}

uint16_t TService::Port() const { return Listener ? Listener->Port() : 0; }

size_t TService::ConnectionCount() const { return Listener ? Listener->ConnectionCount() : 0; }

size_t TService::JobsInProgress() const { return PrintQueue ? PrintQueue->Pending() : 0; }

std::string TService::ListenText() const {
  const std::string Port = std::to_string(this->Port() != 0 ? this->Port() : RequestedPort);
  if (Listener && Listener->ListenOnNetwork) return "every address, port " + Port;
  return "127.0.0.1 and ::1, port " + Port;
}

bool TService::WatchersSubscribed() const {
  return PrintJobsWatcher && PrintersWatcher && PrintJobsWatcher->Subscribed() &&
         PrintersWatcher->Subscribed();
}

uint16_t ServicePort() {
  if (const char* Env = std::getenv("ZELVIO_PORT")) {
    char* End = nullptr;
    const long Value = std::strtol(Env, &End, 10);
    if (End != Env && *End == '\0' && Value >= 0 && Value <= 65535)
      return static_cast<uint16_t>(Value);
  }
  return 23443;
}

}  // namespace zelvio
