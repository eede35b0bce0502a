#pragma once
// The contract between a connection's dispatcher and the handlers of its
// requests: the request kinds, where an error is reported, and the two
// abstract bases every dispatcher and handler derive from.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/Stream.h"
#include "core/UserInterface.h"
#include "messaging/HandlerServices.h"

namespace zelvio {

// The kinds of request the dispatcher routes.
enum TRequestType {
  rtPrintJob,
  rtPrintJobGroup,
  rtScanJob,
  rtAbout,
  rtUpdate,
  rtPrintersList,
  rtPrintersCompleteList,
  rtPing,
  rtFontsList,
  rtSerial,
  rtSerialPortsList,
  rtScannerList,
  rtOnPrinterCreation,
  rtOnPrinterModification,
  rtOnPrinterDeletion,
  rtPrintJobState,
  rtPrintJobCancel,
};

// Where ReportError sends an error: a message box, an error reply, or both.
enum TReportTarget { rpUser, rpClient, rpBoth };

// What a message hands to a handler: the JSON value of a request's data, or
// the payload window of a binary package. Borrowed, valid during the call.
class TMessageData {
 public:
  explicit TMessageData(const nlohmann::ordered_json& Json) : JsonValue(&Json) {}
  explicit TMessageData(TStream& Payload) : StreamValue(&Payload) {}

  bool IsJSON() const { return JsonValue != nullptr; }
  const nlohmann::ordered_json& Json() const {
    if (JsonValue == nullptr) throw std::logic_error("The message carries a binary payload");
    return *JsonValue;
  }
  TStream& Stream() const {
    if (StreamValue == nullptr) throw std::logic_error("The message carries JSON data");
    return *StreamValue;
  }

 private:
  const nlohmann::ordered_json* JsonValue = nullptr;
  TStream* StreamValue = nullptr;
};

// Later messages with a handler's identifier (main thread).
using TDataEvent = std::function<void(const TMessageData& Data, bool IsJSON)>;

class SubscriberManager;

// A handler of one request. Created by the dispatcher on the main thread
// for a new identifier (the derived class's constructor takes the manager,
// the request type, the identifier and either the request's JSON data or
// the package's payload), stored under its identifier, then started; kept
// until it finishes or the connection ends. Constructors only construct:
// replies, threads and anything that may finish the request belong in
// Start.
// It is always destroyed on the main thread (or, after the main loop has
// stopped, where the connection releases its dispatcher: see
// TConnectionClient), never on one of its own threads;
// its destructor stops and joins its threads. A thread that may be waiting
// in ShowDialog must be released by the destructor before it is joined:
// the dialog's answer needs the main thread, which is joining.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  SubscriberManager& Manager;
  // What the handler may use of the program; borrowed from the dispatcher.
  const THandlerServices& Services;
  const std::string ID;
  // Receives later messages with the same identifier; unset drops them.
  TDataEvent OnData;

  // Main thread, once, after the handler is stored under its identifier.
  // It may finish the request at once (the handler is then released after
  // Start returns, and a later request with the same identifier gets a new
  // handler). An exception ends the connection.
  virtual void Start() {}
  // Any thread. Sends the last message and releases the handler: the caller
  // must not touch the handler afterwards.
  virtual void Finish() = 0;
  // Any thread but the main thread. A message box titled "Zelvio" shown on
  // the main thread; waits for the person's answer.
  virtual TDialogButton ShowDialog(const std::string& Text, TDialogKind Kind, unsigned Buttons) = 0;
  // Any thread. Takes Data (the caller's value is cleared); Last finishes.
  virtual void SendMessage(nlohmann::ordered_json& Data, bool Last) = 0;
  virtual void SendBinary(std::string_view Bytes, bool Last) = 0;
  // Any thread. rpClient and rpBoth send an error reply first; rpUser and
  // rpBoth then tell the person (TUserInterface::ShowErrorNotice), without
  // waiting.
  virtual void ReportError(const std::string& Text, TReportTarget Target) = 0;
  // Main thread. A later message with the same identifier.
  virtual void Feed(const TMessageData& Data, bool IsJSON) = 0;

 protected:
  Subscriber(SubscriberManager& Owner, std::string RequestID);
};

// The live handlers of a connection by request identifier (letter case
// significant).
using THandlers = std::map<std::string, std::unique_ptr<Subscriber>>;

// Lets code that may outlive a dispatcher (a handler's thread, a completion)
// reach it only while it exists. The dispatcher's destructor waits until
// nobody is inside With; what runs there must not wait for the main thread.
class TManagerAnchor {
 public:
  // Any thread. Runs Fn with the dispatcher if it still exists; false if not.
  template <class F>
  bool With(F&& Fn) {
    std::shared_lock Guard(Lock);
    if (Owner == nullptr) return false;
    Fn(*Owner);
    return true;
  }

 private:
  friend class SubscriberManager;
  std::shared_mutex Lock;
  SubscriberManager* Owner = nullptr;
};

// The dispatcher of one connection: decodes messages, keeps the handlers,
// and is the only way to send on the connection.
class SubscriberManager {
 public:
  virtual ~SubscriberManager() { Detach(); }
  SubscriberManager(const SubscriberManager&) = delete;
  SubscriberManager& operator=(const SubscriberManager&) = delete;

  // Main thread. Decode and route one message.
  virtual void HandleBinaryMessage(TStream& Stream) = 0;
  virtual void HandleTextMessage(const std::string& Text) = 0;
  // The request kind of a parsed request's "type" member, or of a package's
  // signature; none when unknown.
  virtual std::optional<TRequestType> GetRequestType(const nlohmann::ordered_json& Request) = 0;
  virtual std::optional<TRequestType> GetPackageType(TStream& Stream) = 0;
  // Any thread. Sends; after the connection has ended they are dropped.
  virtual void SendMessage(const std::string& ID, nlohmann::ordered_json& Data) = 0;
  virtual void SendBinary(const std::string& ID, std::string_view Bytes) = 0;
  virtual void SendError(const std::string& ID, const std::string& Text) = 0;
  // Any thread. The ID is taken by value: it may belong to the handler that
  // the call releases.
  virtual void Finish(std::string ID) = 0;
  // Main thread. The live handler of this connection's request ID, or null;
  // it stays valid until the main thread goes back to its loop (handlers
  // are released there).
  virtual Subscriber* FindRequest(const std::string& ID) = 0;
  // Any thread. Decrypts base64 CMS enveloped data into Text; on failure Text
  // is empty, an error reply is sent and the result is false.
  virtual bool OpenEnvelopedData(std::string& Text, const std::string& Data) = 0;

  // Any thread. What handlers may use of the program.
  const THandlerServices& Services() const { return HandlerServices; }
  // Any thread. Opens this connection's base64 CMS enveloped data without
  // the dispatcher, for work that outlives a handler (it holds a copy of the
  // certificate); throws std::runtime_error when it cannot.
  using TDecryptor = std::function<std::string(const std::string& Data)>;
  virtual TDecryptor Decryptor() const = 0;
  // Any thread. The way back to this dispatcher for code that may outlive it.
  const std::shared_ptr<TManagerAnchor>& Anchor() const { return AnchorPtr; }

 protected:
  explicit SubscriberManager(THandlerServices Services)
      : HandlerServices(std::move(Services)), AnchorPtr(std::make_shared<TManagerAnchor>()) {
    AnchorPtr->Owner = this;
  }
  // Waits until nobody is inside the anchor, then closes it. Derived
  // destructors call it first, before they take anything apart.
  void Detach() {
    std::unique_lock Guard(AnchorPtr->Lock);
    AnchorPtr->Owner = nullptr;
  }

  const THandlerServices HandlerServices;
  THandlers Handlers;

 private:
  std::shared_ptr<TManagerAnchor> AnchorPtr;
};

inline Subscriber::Subscriber(SubscriberManager& Owner, std::string RequestID)
    : Manager(Owner), Services(Owner.Services()), ID(std::move(RequestID)) {}

}  // namespace zelvio
