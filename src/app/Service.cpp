#include "app/Service.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "core/MainThread.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/Settings.h"
#include "devices/ScannersWatcher.h"
#include "messaging/SubscriberManager.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrintersWatcher.h"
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

TService::TService(TEventLog& EventLog, TMainThread& MainThread, uint16_t Port,
                   TMainForm* OwnerForm)
    : Log(EventLog), Main(MainThread), RequestedPort(Port), Owner(OwnerForm) {}

TService::~TService() { Stop(); }

void TService::Start(TCertStore Store) {
  // The watchers subscribe in the background: start-up never waits for CUPS.
  PrintJobsWatcher = std::make_unique<TPrintJobsWatcher>(Log);
  PrintJobsWatcher->Start();
  PrintersWatcher = std::make_unique<TPrintersWatcher>(Log);
  PrintersWatcher->Start();
  ScannersWatcher = std::make_unique<TScannersWatcher>();

  Listener = std::make_unique<THTTPSServerListeningThread>(RequestedPort, Main);
  Listener->SSLMode = true;
  Listener->CertStore = std::move(Store);
  // The listener's limits; defaults when no settings are loaded (tests).
  Listener->ListenOnNetwork = ConfigValue("ListenOnNetwork", false);
  Listener->MaxPages = static_cast<size_t>(ConfigValue("MaxPages", 256));
  Listener->SendQueueLimit = static_cast<uint64_t>(ConfigValue("SendQueueLimitMiB", 64)) << 20;
  Listener->SendTimeout = std::chrono::seconds(ConfigValue("SendTimeoutSeconds", 30));
  Listener->OnCheckOrigin = [this](const std::string& Origin, TConnection& Connection,
                                   TCertificate& DecryptCert, TOriginDecision Decide) {
    Decide(CheckOrigin(Origin, Connection, DecryptCert));
  };
  Listener->OnServerState = [this](TServerState State) {
    if (OnServerState) OnServerState(State);
  };
  Listener->OnServerError = [this](const std::string& Text) { Log.Error(Text); };
  Listener->Start();
}

bool TService::CheckOrigin(const std::string& Origin, TConnection& Connection,
                           TCertificate& DecryptCert) {
  bool Accept = false;
  switch (GetSitePermission(Origin)) {
    case TSitePermission::spAllowed:
      Accept = true;
      break;
    case TSitePermission::spBlocked:
      Accept = false;
      break;
    case TSitePermission::spUnknown:
      Accept = TWhiteListAskForm::AskUser(Origin);
      break;
  }
  if (!Accept) return false;

  const nlohmann::ordered_json Greeting = {{"version", VersionText()}, {"connection", "CONNECTED"}};
  Connection.SendText(Greeting.dump());
  auto Manager = std::make_shared<TSubscriberManager>(Owner, Log, Connection, DecryptCert);
  Manager->PrintJobsWatcher = PrintJobsWatcher.get();
  Manager->PrintersWatcher = PrintersWatcher.get();
  Manager->ScannersWatcher = ScannersWatcher.get();
  Connection.SetClient(Manager);
  return true;
}

void TService::Stop() {
  if (!Listener && !ScannersWatcher && !PrintJobsWatcher && !PrintersWatcher) return;
  // Release every connection that waits for the main thread: this thread is
  // about to wait for them.
  Main.Cancel();
  if (PrintJobsWatcher) PrintJobsWatcher->Stop();
  if (PrintersWatcher) PrintersWatcher->Stop();
  if (Listener) {
    Listener->Terminate();
    Listener.reset();
  }
  // Freed only now: the handlers of the connections just ended withdrew
  // their callbacks from the watchers on their way out.
  PrintJobsWatcher.reset();
  PrintersWatcher.reset();
  ScannersWatcher.reset();
}

uint16_t TService::Port() const { return Listener ? Listener->Port() : 0; }

size_t TService::ConnectionCount() const { return Listener ? Listener->ConnectionCount() : 0; }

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
