#pragma once
// The running service: the secure WebSocket listener, the watchers and the
// scanner list source, with the origin decision for every new connection.
// Created, started and stopped on the main thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/ServiceConfig.h"
#include "certs/CertStore.h"
#include "devices/DeviceServices.h"
#include "messaging/HandlerRegistry.h"
#include "messaging/HandlerServices.h"
#include "messaging/SubscriberManager.h"
#include "printers/PrintSources.h"
#include "printjobs/PrintLimits.h"
#include "server/ServerThread.h"

namespace zelvio {

class TEventLog;
class TMainThread;
class TUserInterface;
class TOfficeConverter;
class THtmlConverter;
class TScannersWatcher;
class TSerialLoop;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TPrinterLists;
class TCupsEventBell;
class TProbeServer;
class TConnection;
class TPrintSpooler;
class TRouterClient;
class TRendererPool;

class TService {
 public:
  // Log, Main and Ui are the program's and outlive the service, which
  // hands them to the handlers and the print threads; Config is the
  // configuration as read at start (ReadServiceConfig).
  TService(TEventLog& Log, TMainThread& Main, TUserInterface& Ui, uint16_t Port,
           TServiceConfig Config);
  ~TService();  // stops
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // Server state changes, on the main thread.
  std::function<void(TServerState)> OnServerState;
  // The renderer program (set before Start); empty: $ZELVIO_RENDERER, else
  // zelvio-renderer beside this program.
  std::string RendererProgram;

  // Starts the watchers, the scanner list source and the listener, which
  // serves the certificate of Store; fills the handler registry (every
  // subsystem registers its request types) and the handlers' services.
  void Start(TCertStore Store);

  // The ordered stop: sites still waiting for the person refused, pending
  // main-thread hand-overs released, watchers stopped, listener terminated
  // and destroyed (which ends every connection), scanner source freed. Never
  // hangs; safe to call twice. Open dialogs should be closed first (their
  // answers then arrive as refusals).
  void Stop();

  // Any thread. New connections present the server certificate of Store
  // (a renewed CA, a reinstallation); open ones keep theirs. Nothing when
  // the service does not run. Throws when OpenSSL refuses it.
  void ReplaceServerCertificate(const TCertStore& Store);

  // The bound port once listening (tests start on port 0).
  uint16_t Port() const;
  // Any thread while the service runs. The connections the listener holds.
  size_t ConnectionCount() const;
  // Print jobs queued or printing on the print threads.
  size_t JobsInProgress() const;
  // The user id of another user's program holding the service's port, or -1.
  int64_t PortHeldByUser() const;
  // The addresses the listener serves ("127.0.0.1", "::1", or all).
  std::string ListenText() const;
  // Any thread while the service runs. True once both watchers follow the
  // CUPS server.
  bool WatchersSubscribed() const;
  // Main thread, after Start. The devices' settings as the handlers see
  // them (tests change limits and allow their pseudo-terminals here).
  TDeviceServices& Devices() { return DeviceServices; }
  // Main thread. The bounds each new page gets (tests change them).
  TPageLimits& PageBounds() { return PageLimits; }
  // Where documents are drawn; its limits may change while it runs.
  TRendererPool& Renderers() { return *RendererPool; }
  // After Start. The kept LibreOffice and Chromium.
  TOfficeConverter& OfficeConverter() { return *Office; }
  THtmlConverter& HtmlConverter() { return *Html; }

 private:
  // A connection from a site in neither list, waiting for the person.
  struct TAsk {
    std::string Origin;
    TConnection* Connection;
    TCertificate* DecryptCert;
    TOriginDecision Decide;
  };

  void CheckOrigin(const std::string& Origin, TConnection& Connection, TCertificate& DecryptCert,
                   TOriginDecision Decide);
  // Shows the ask dialog for the first waiting site unless one is open.
  void AskNext();
  // The greeting and the connection's dispatcher.
  void Accept(TConnection& Connection, const TCertificate& DecryptCert);

  TEventLog& Log;
  TMainThread& Main;
  TUserInterface& Ui;
  uint16_t RequestedPort;
  const TServiceConfig Config;
  THandlerRegistry Registry;
  THandlerServices Services;
  // What one page may hold at once, read from the settings at start.
  TPageLimits PageLimits;
  // One ask dialog at a time; the others wait here in arrival order. The
  // connections wait for their decision, reading nothing, so they stay.
  std::deque<TAsk> Asks;
  bool Asking = false;
  bool Stopping = false;
  // Cleared by the destructor: a dialog's answer may come after it.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
  // The printers subsystem's CUPS implementations, handed to its handlers.
  std::unique_ptr<TPrinterInfoSource> PrinterInfo;
  std::unique_ptr<TPrinterLists> PrinterLists;
  std::unique_ptr<TCupsEventBell> EventBell;
  std::unique_ptr<TPrintJobsWatcher> PrintJobsWatcher;
  // The print threads (one queue per destination) and where their jobs
  // get their printer objects.
  std::unique_ptr<TWorkQueue> PrintQueue;
  // The budgets of print jobs, read from the settings at start.
  TPrintLimits PrintLimits;
  std::unique_ptr<TPrintSpooler> PrintSpooler;
  // The renderers that draw documents for the print thread.
  std::unique_ptr<TRendererPool> RendererPool;
  // The kept LibreOffice and Chromium, stopped after the print threads.
  std::unique_ptr<TOfficeConverter> Office;
  std::unique_ptr<THtmlConverter> Html;
  std::unique_ptr<TPrintersWatcher> PrintersWatcher;
  std::unique_ptr<TScannersWatcher> ScannersWatcher;
  // The serial sessions' loop and the devices' settings; the loop goes
  // after the listener, which takes the sessions with their connections.
  std::unique_ptr<TDeviceAccess> Access;
  std::unique_ptr<TSerialLoop> SerialLoop;
  TDeviceServices DeviceServices;
  std::unique_ptr<THTTPSServerListeningThread> Listener;
  // The plain-HTTP probe port (null when off).
  std::unique_ptr<TProbeServer> Probe;
  // Registered with the port router when the machine uses one.
  std::unique_ptr<TRouterClient> Router;
  // Guards Listener against ReplaceServerCertificate from other threads
  // while the main thread stops the service.
  std::mutex ListenerLock;
};

// The port the program listens on: 23443, or ZELVIO_PORT when it is set
// (tests run several services side by side).
uint16_t ServicePort();

}  // namespace zelvio
