#pragma once
// The dispatcher of one accepted connection: decodes its text and binary
// messages, routes each to the handler of its request identifier (creating
// it when new), and is the one path through which handlers send.
//
// Threads: messages are handled on the main thread; the send operations and
// Finish may be called from any thread. A finished handler is destroyed on
// the main thread, never on one of its own threads; handlers still alive
// when the dispatcher goes are destroyed by its destructor, which therefore
// outlives every handler thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "certs/CertStore.h"
#include "core/EventLog.h"
#include "messaging/HandlerRegistry.h"
#include "messaging/JsonDepth.h"
#include "messaging/SubscriptionBase.h"
#include "server/Connection.h"

namespace zelvio {

class TSubscriberManager : public SubscriberManager, public TConnectionClient {
 public:
  using THandlerFactory = THandlerRegistry::TFactory;

  // Main thread. Routes by a copy of Registry; Services are handed to every
  // handler. Installs the message callbacks on Connection; the program then
  // hands the dispatcher to Connection.SetClient.
  TSubscriberManager(const THandlerRegistry& Registry, THandlerServices Services,
                     TConnection& Connection, TCertificate DecryptCert);
  // Releases the remaining handlers (which stops their threads).
  ~TSubscriberManager() override;

  void HandleBinaryMessage(TStream& Stream) override;
  void HandleTextMessage(const std::string& Text) override;
  std::optional<TRequestType> GetRequestType(const nlohmann::ordered_json& Request) override;
  std::optional<TRequestType> GetPackageType(TStream& Stream) override;
  void SendMessage(const std::string& ID, nlohmann::ordered_json& Data) override;
  void SendBinary(const std::string& ID, std::string_view Bytes) override;
  void SendError(const std::string& ID, const std::string& Text) override;
  void Finish(std::string ID) override;
  bool OpenEnvelopedData(std::string& Text, const std::string& Data) override;
  TDecryptor Decryptor() const override;

  // From now on every send is dropped silently.
  void ConnectionEnded() override;

  // Main thread. Routes a request type to another handler class (tests).
  void SetHandlerFactory(TRequestType Type, THandlerFactory Factory);
  // Any thread. Whether a live handler holds ID; how many are live.
  bool HasHandler(const std::string& ID);
  size_t HandlerCount();

 private:
  void Dispatch(TRequestType Type, const std::string& ID, const TMessageData& Data);
  void SendText(const std::string& Text);
  void ScheduleRelease();
  void ReleaseFinished();

  TConnection& Connection;
  TCertificate DecryptCert;
  TEventLog& Logger;
  std::map<TRequestType, THandlerFactory> Factories;

  std::mutex SendLock;
  std::atomic<bool> Ended{false};

  // Guards Handlers, Released and Busy.
  std::mutex HandlersLock;
  // Finished handlers waiting to be destroyed on the main thread.
  std::vector<std::unique_ptr<Subscriber>> Released;
  // The handler whose Start or Feed is running: not destroyed until it
  // returns.
  Subscriber* Busy = nullptr;
};

}  // namespace zelvio
