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

#include "core/EventLog.h"
#include "messaging/SubscriptionBase.h"

namespace zelvio {

class TSubscriberManager : public SubscriberManager, public TConnectionClient {
 public:
  // Creates the handler of one request type from a request's JSON data or a
  // package's payload window.
  using THandlerFactory =
      std::function<std::unique_ptr<Subscriber>(SubscriberManager& Manager, TRequestType Type,
                                                const std::string& ID, const TMessageData& Data)>;

  // Main thread. Owner is null when headless. Installs the message
  // callbacks on Connection. The program then sets the watchers and hands
  // the dispatcher to Connection.SetClient.
  TSubscriberManager(TMainForm* Owner, TEventLog& Logger, TConnection& Connection,
                     TCertificate DecryptCert);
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
  TMainForm* GetOwner() override { return Owner; }

  // From now on every send is dropped silently.
  void ConnectionEnded() override;

  // Main thread. Routes a request type to another handler class (tests).
  void SetHandlerFactory(TRequestType Type, THandlerFactory Factory);
  // Any thread. Whether a live handler holds ID; how many are live.
  bool HasHandler(const std::string& ID);
  size_t HandlerCount();

 private:
  struct TReleaseToken;

  void Dispatch(TRequestType Type, const std::string& ID, const TMessageData& Data);
  void SendText(const std::string& Text);
  void ScheduleRelease();
  void ReleaseFinished();

  TEventLog& Logger;
  std::map<TRequestType, THandlerFactory> Factories;

  std::mutex SendLock;
  std::atomic<bool> Ended{false};

  // Guards Handlers, Released, Constructing, ConstructingFinished and Busy.
  std::mutex HandlersLock;
  // Finished handlers waiting to be destroyed on the main thread.
  std::vector<std::unique_ptr<Subscriber>> Released;
  // The identifier whose handler is being constructed, and whether it has
  // finished meanwhile.
  std::optional<std::string> Constructing;
  bool ConstructingFinished = false;
  // The handler whose Feed is running: not destroyed until it returns.
  Subscriber* Busy = nullptr;

  std::shared_ptr<TReleaseToken> Token;
};

}  // namespace zelvio
