#include "app/Service.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/PolicyFile.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/MainThread.h"
#include "core/SerialPortList.h"
#include "core/WorkQueue.h"
#include "devices/DeviceHandlers.h"
#include "devices/ScannersWatcher.h"
#include "devices/SerialLoop.h"
#include "messaging/RefusedRequest.h"
#include "messaging/SubscriberManager.h"
#include "platform/linux/RouterClient.h"
#include "platform/linux/cups/CupsEventBell.h"
#include "platform/linux/cups/CupsEvents.h"
#include "platform/linux/cups/CupsPrintSpooler.h"
#include "platform/linux/cups/CupsPrinterInfo.h"
#include "printers/InfoPrintersHandler.h"
#include "printers/PrintJobStateHandler.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrinterLists.h"
#include "printers/PrintersWatcher.h"
#include "printjobs/HtmlConverter.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/PrintJobHandler.h"
#include "printjobs/RendererClient.h"
#include "server/ProbeServer.h"
#include "server/SiteLists.h"
#include "server/WhiteListForm.h"

namespace zelvio {

TService::TService(TEventLog& EventLog, TMainThread& MainThread, TUserInterface& UserInterface,
                   uint16_t Port, TServiceConfig Configuration)
    : Log(EventLog),
      Main(MainThread),
      Ui(UserInterface),
      RequestedPort(Port),
      Config(std::move(Configuration)) {}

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
  // The printer lists follow the printers watcher's events.
  PrinterLists = std::make_unique<TPrinterLists>(*PrinterInfo);
  PrintersWatcher = std::make_unique<TPrintersWatcher>(NewCupsPrinterEventSource(), Log,
                                                       TWatcherTiming{}, PrinterLists.get());
  PrinterLists->Follow(PrintersWatcher.get());
  PrintersWatcher->Start();
  // Where CUPS can tell of events on the system bus, the watchers read
  // them at once instead of at their next read.
  EventBell = std::make_unique<TCupsEventBell>(Log, [this] {
    PrintJobsWatcher->Ring();
    PrintersWatcher->Ring();
  });
  EventBell->Start();
  ScannersWatcher = std::make_unique<TScannersWatcher>();

  RegisterMessagingHandlers(Registry);
  RegisterPrinterHandlers(Registry);
  RegisterPrintJobStateHandler(Registry);
  RegisterPrintJobHandlers(Registry);
  RegisterDeviceHandlers(Registry);
  // The administrator's policy, as it stands for each new request.
  for (const auto& [Type, Feature] :
       {std::pair{rtSerial, FeatureSerialSessions}, std::pair{rtScanJob, FeatureScanning}})
    RefuseWhen(Registry, Type, [Feature = std::string(Feature)] {
      return CurrentPolicy().Disabled(Feature) ? TPolicy::RefusalText(Feature) : std::string();
    });
  // The devices' settings, read at start.
  Access = std::make_unique<TDeviceAccess>(TDeviceAccess::ParseList(Config.ExtraDevicePaths));
  SerialLoop = std::make_unique<TSerialLoop>();
  DeviceServices.Access = Access.get();
  DeviceServices.SerialLoop = SerialLoop.get();
  DeviceServices.SerialOpenTimeout = Config.SerialOpenTimeout;
  DeviceServices.SerialWriteLimit = Config.SerialWriteLimit;
  DeviceServices.ScanTimeout = Config.ScanTimeout;
  Services.Provide<TDeviceServices>(&DeviceServices);
  // One ordered queue per destination on at most MaxPrintThreads threads;
  // every CUPS request of a job gives up after PrintServerTimeoutSeconds.
  PrintQueue = std::make_unique<TWorkQueue>("zelvio-print", Config.MaxPrintThreads);
  PrintSpooler = std::make_unique<TCupsPrintSpooler>(Config.PrintServerTimeout);
  // Documents are drawn by sandboxed renderers, one kept waiting.
  RendererPool = std::make_unique<TRendererPool>(Config.Renderers, RendererProgram);
  // The kept LibreOffice and Chromium, each started by its first document.
  Office = std::make_unique<TOfficeConverter>(Config.Office);
  Html = std::make_unique<THtmlConverter>(Config.Html);
  Services.PrintQueue = PrintQueue.get();
  Services.Provide<TRendererPool>(RendererPool.get());
  Services.Provide<TOfficeConverter>(Office.get());
  Services.Provide<THtmlConverter>(Html.get());
  Services.Provide<TPrintSpooler>(PrintSpooler.get());
  Services.Provide<TPrintJobsWatcher>(PrintJobsWatcher.get());
  Services.Provide<TPrintersWatcher>(PrintersWatcher.get());
  Services.Provide<TPrinterInfoSource>(PrinterInfo.get());
  Services.Provide<TPrinterLists>(PrinterLists.get());
  Services.ScannersWatcher = ScannersWatcher.get();
  Services.SerialPorts = [Devices = Access.get()] {
    return ListSerialPorts(Devices->ExtraDevicePaths());
  };
  Services.FeatureOff = [](const std::string& Feature) {
    return !Feature.empty() && CurrentPolicy().Disabled(Feature) ? TPolicy::RefusalText(Feature)
                                                                 : std::string();
  };
  Services.EventLog = &Log;
  Services.MainThread = &Main;
  Services.UserInterface = &Ui;
  // The budgets of print jobs.
  PrintLimits = Config.PrintLimits;
  Services.Provide<TPrintLimits>(&PrintLimits);

  // A LibreOffice that a killed run left behind may still hold that run's
  // port: it goes before the first bind, so the port is bound at once.
  EndLeftoverOfficeProcesses();
  EndLeftoverHtmlProcesses();
  {
    std::lock_guard G(ListenerLock);
    Listener = std::make_unique<THTTPSServerListeningThread>(RequestedPort, Main);
  }
  Listener->SSLMode = true;
  Listener->CertStore = std::move(Store);
  // The listener's limits.
  Listener->ListenOnNetwork = Config.ListenOnNetwork;
  Listener->MaxPages = Config.MaxPages;
  Listener->SendQueueLimit = Config.SendQueueLimit;
  Listener->SendTimeout = Config.SendTimeout;
  Listener->SendQueueTotalLimit = Config.SendQueueTotalLimit;
  // What one page may hold at once, and the bounds of its requests' JSON.
  PageLimits = Config.PageLimits;
  Listener->OnCheckOrigin = [this](const std::string& Origin, TConnection& Connection,
                                   TCertificate& DecryptCert, TOriginDecision Decide) {
    CheckOrigin(Origin, Connection, DecryptCert, std::move(Decide));
  };
  Listener->OnProbePermission = [](const std::string& Origin) {
    return GetSitePermission(Origin, CurrentPolicy());
  };
  Listener->OnServerState = [this](TServerState State) {
    if (OnServerState) OnServerState(State);
  };
  Listener->OnServerError = [this](const std::string& Text) { Log.Error(Text); };
  // On a machine whose administrator enabled the port router, the router
  // holds the port and hands over this user's connections.
  Listener->ViaRouter = RouterInUse();
  Listener->Start();
  // The probe over plain HTTP, which tells a page whose browser does not
  // trust the certificate that the service runs; the policy may forbid it.
  if (const uint16_t PlainPort = Config.ProbePort; PlainPort != 0) {
    Probe = std::make_unique<TProbeServer>(
        PlainPort,
        [](const std::string& Origin) { return GetSitePermission(Origin, CurrentPolicy()); },
        [this](const std::string& Text) { Log.Info(Text); });
    Probe->Start();
  }
  if (Listener->ViaRouter) {
    Log.Info("Port router in use: \"" + RouterSocketPath() + "\"");
    Router = std::make_unique<TRouterClient>(
        RouterSocketPath(), [L = Listener.get()](int Fd) { L->AdoptSocket(Fd); },
        [this](const std::string& Text) { Log.Info(Text); });
  }
}

void TService::CheckOrigin(const std::string& Origin, TConnection& Connection,
                           TCertificate& DecryptCert, TOriginDecision Decide) {
  if (Stopping) return Decide(false);
  switch (GetSitePermission(Origin, CurrentPolicy())) {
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
  while (!Asking && !Asks.empty()) {
    auto Ask = std::make_shared<TAsk>(std::move(Asks.front()));
    Asks.pop_front();
    // A page that hung up while it waited is not asked about; the lists may
    // have changed meanwhile (another ask's "Don't ask again", the command
    // line): a site decided meanwhile is not asked either.
    const TSitePermission Now = Stopping || Ask->Connection->PeerGone()
                                    ? spBlocked
                                    : GetSitePermission(Ask->Origin, CurrentPolicy());
    if (Now != spUnknown) {
      if (Now == spAllowed) Accept(*Ask->Connection, *Ask->DecryptCert);
      Ask->Decide(Now == spAllowed);
      continue;
    }
    Asking = true;
    // The answer comes later on the main thread (or at once when headless).
    TWhiteListAskForm::AskUser(Ui, Ask->Origin, [this, Ask, Alive = Alive](bool Allow, bool) {
      if (!*Alive) return Ask->Decide(false);
      Asking = false;
      if (Allow && !Stopping) Accept(*Ask->Connection, *Ask->DecryptCert);
      Ask->Decide(Allow && !Stopping);
      AskNext();
    });
  }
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
  if (!Listener && !ScannersWatcher && !PrintJobsWatcher && !PrintersWatcher && !PrintQueue &&
      !SerialLoop && !PrinterLists && !EventBell)
    return;
  // Release every connection that waits for the main thread: this thread is
  // about to wait for them.
  Main.Cancel();
  // The jobs printing now give up at their next wait or file and their
  // threads are joined; queued jobs are dropped (their files deleted).
  // Before the watchers: the jobs register with them.
  if (PrintQueue) PrintQueue->Stop();
  // The renderer kept waiting goes; one still drawing was ended by its job.
  if (RendererPool) RendererPool->Stop();
  // The LibreOffice and the Chromium kept for documents go with the print
  // threads.
  if (Office) Office->Stop();
  if (Html) Html->Stop();
  if (EventBell) EventBell->Stop();
  if (PrintJobsWatcher) PrintJobsWatcher->Stop();
  if (PrintersWatcher) PrintersWatcher->Stop();
  // List requests not answered yet are dropped; their handlers go with
  // their connections below.
  if (PrinterLists) PrinterLists->Stop();
  // No more connections from the router, then the listener.
  Router.reset();
  Probe.reset();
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
  EventBell.reset();
  PrintJobsWatcher.reset();
  PrintersWatcher.reset();
  PrinterLists.reset();
  PrinterInfo.reset();
  ScannersWatcher.reset();
  PrintQueue.reset();
  // Every serial session went with its connection.
  SerialLoop.reset();
  DeviceServices.SerialLoop = nullptr;
  PrintSpooler.reset();
  Office.reset();
  Html.reset();
  Services = {};
}

void TService::ReplaceServerCertificate(const TCertStore& Store) {
  std::lock_guard G(ListenerLock);
  if (Listener) Listener->ReplaceCertStore(Store);
}

uint16_t TService::Port() const { return Listener ? Listener->Port() : 0; }

size_t TService::ConnectionCount() const { return Listener ? Listener->ConnectionCount() : 0; }

int64_t TService::PortHeldByUser() const { return Listener ? Listener->PortHeldByUser() : -1; }

size_t TService::JobsInProgress() const { return PrintQueue ? PrintQueue->Pending() : 0; }

std::string TService::ListenText() const {
  const std::string Port = std::to_string(this->Port() != 0 ? this->Port() : RequestedPort);
  if (Listener && Listener->ViaRouter) return "port " + Port + " through the port router";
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
