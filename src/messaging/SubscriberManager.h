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
#include "messaging/RequestJson.h"
#include "messaging/SubscriptionBase.h"
#include "server/Connection.h"

namespace zelvio {

// What one page may hold at once, each a setting; a request beyond a bound
// gets an error reply and nothing is started.
struct TPageLimits {
  TJsonLimits Json;
  // Printer event subscriptions ("on_printer_creation", ...).
  size_t Subscriptions = 1000;
  // Printer list requests in progress.
  size_t Lists = 8;
  size_t Scans = 4;
  size_t SerialSessions = 16;
  // Print jobs and groups not finished yet.
  size_t PrintJobs = 100;
};

// A text message as the I/O thread decoded it: the request, and its "data"
// text parsed (or why either failed, which the main thread then acts on as
// the parser's own error).
struct TParsedRequest : TDecodedText {
  nlohmann::ordered_json Request;
  nlohmann::ordered_json Data = nlohmann::ordered_json::object();
  std::exception_ptr RequestError;
  std::exception_ptr DataError;
};

// Any thread. Decodes one text message within Limits.
std::unique_ptr<TParsedRequest> DecodeRequest(std::string_view Text, const TJsonLimits& Limits);

class TSubscriberManager : public SubscriberManager, public TConnectionClient {
 public:
  using THandlerFactory = THandlerRegistry::TFactory;

  // Main thread. Routes by a copy of Registry; Services are handed to every
  // handler. Installs the message callbacks on Connection; the program then
  // hands the dispatcher to Connection.SetClient.
  TSubscriberManager(const THandlerRegistry& Registry, THandlerServices Services,
                     TConnection& Connection, TCertificate DecryptCert,
                     const TPageLimits& Limits = {});
  // Releases the remaining handlers (which stops their threads).
  ~TSubscriberManager() override;

  void HandleBinaryMessage(TStream& Stream) override;
  // Decodes on the calling thread, then handles.
  void HandleTextMessage(const std::string& Text) override;
  // Main thread. A text message the connection decoded.
  void HandleRequest(TParsedRequest& Parsed);
  // Main thread. A binary message whose bytes were dropped.
  void HandleLostBinary(const std::string& ID, const std::string& Why);
  std::optional<TRequestType> GetRequestType(const nlohmann::ordered_json& Request) override;
  std::optional<TRequestType> GetPackageType(TStream& Stream) override;
  void SendMessage(const std::string& ID, nlohmann::ordered_json& Data) override;
  void SendBinary(const std::string& ID, std::string_view Bytes) override;
  void SendError(const std::string& ID, const std::string& Text) override;
  void Finish(std::string ID) override;
  Subscriber* FindRequest(const std::string& ID) override;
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
  using TBudget = TRequestBudget;
  TBudget BudgetOf(TRequestType Type) const;
  // The length of a package type's signature: where its payload starts.
  size_t SignatureSize(TRequestType Type) const;
  // The bound of a kind and its name.
  size_t LimitOf(TBudget Budget, const char** What) const;
  // Under HandlersLock: handler ID is gone from Handlers.
  void Forget(const std::string& ID);
  void SendText(const std::string& Text);
  void ScheduleRelease();
  void ReleaseFinished();

  TConnection& Connection;
  TCertificate DecryptCert;
  TEventLog& Logger;
  // The registry's vocabulary: the "type" texts, the package signatures
  // (none is a prefix of another), and each type's budget.
  std::map<std::string, TRequestType, std::less<>> Names;
  std::vector<std::pair<std::string, TRequestType>> Signatures;
  size_t LongestSignature = 0;
  std::map<TRequestType, TBudget> Budgets;
  std::map<TRequestType, THandlerFactory> Factories;

  std::mutex SendLock;
  std::atomic<bool> Ended{false};

  const TPageLimits Limits;

  // Guards Handlers, Types, Live, Released and Busy.
  std::mutex HandlersLock;
  // The bounded kind of each live handler, and how many of each kind live.
  std::map<std::string, TBudget> Types;
  std::map<TBudget, size_t> Live;
  // Finished handlers waiting to be destroyed on the main thread.
  std::vector<std::unique_ptr<Subscriber>> Released;
  // The handler whose Start or Feed is running: not destroyed until it
  // returns.
  Subscriber* Busy = nullptr;
};

}  // namespace zelvio
