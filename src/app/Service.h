#pragma once
// The running service: the secure WebSocket listener, the watchers and the
// scanner list source, with the origin decision for every new connection.
// Created, started and stopped on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "certs/CertStore.h"
#include "printers/PrintSources.h"
#include "server/ServerThread.h"

namespace zelvio {

class TEventLog;
class TMainThread;
class TMainForm;
class TScannersWatcher;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TConnection;

class TService {
 public:
  // Owner: the main window handed to dispatchers (null when headless).
  TService(TEventLog& Log, TMainThread& Main, uint16_t Port, TMainForm* Owner = nullptr);
  ~TService();  // stops
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // Server state changes, on the main thread.
  std::function<void(TServerState)> OnServerState;

  // Starts the watchers, the scanner list source and the listener, which
  // serves the certificate of Store.
  void Start(TCertStore Store);

  // The ordered stop: pending main-thread hand-overs released, watchers
  // stopped, scanner source freed, listener terminated and destroyed (which
  // ends every connection). Never hangs; safe to call twice.
  void Stop();

  // The bound port once listening (tests start on port 0).
  uint16_t Port() const;
  // Any thread while the service runs. The connections the listener holds.
  size_t ConnectionCount() const;
  // Any thread while the service runs. True once both watchers follow the
  // CUPS server.
  bool WatchersSubscribed() const;

 private:
  bool CheckOrigin(const std::string& Origin, TConnection& Connection, TCertificate& DecryptCert);

  TEventLog& Log;
  TMainThread& Main;
  uint16_t RequestedPort;
  TMainForm* Owner;
  // The printers subsystem's CUPS implementations, handed to its handlers.
  std::unique_ptr<TPrinterInfoSource> PrinterInfo;
  TPrinterServices PrinterServices;
  std::unique_ptr<TPrintJobsWatcher> PrintJobsWatcher;
  std::unique_ptr<TPrintersWatcher> PrintersWatcher;
  std::unique_ptr<TScannersWatcher> ScannersWatcher;
  std::unique_ptr<THTTPSServerListeningThread> Listener;
};

// The port the program listens on: 23443, or ZELVIO_PORT when it is set
// (tests run several services side by side).
uint16_t ServicePort();

}  // namespace zelvio
