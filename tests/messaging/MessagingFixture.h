#pragma once
// Shared pieces of the messaging tests: a recording connection, a recording
// event log and a probe handler that can be routed to any request type.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/EventLog.h"
#include "core/MainThread.h"
#include "devices/DeviceHandlers.h"
#include "messaging/HandlerRegistry.h"
#include "messaging/Subscriber.h"
#include "messaging/SubscriberManager.h"
#include "printers/InfoPrintersHandler.h"
#include "printers/PrintJobStateHandler.h"
#include "printjobs/PrintJobHandler.h"
#include "server/Connection.h"

namespace zelvio::test {

// Stands in for the TLS WebSocket connection (the socket side): it records
// every frame the dispatcher sends and delivers messages as the server does.
// The server's own end-to-end tests cover the real thing.
class TRecordingConnection : public TConnection {
 public:
  struct TFrame {
    bool Binary;
    std::string Bytes;
  };

  void SendText(const std::string& Text) override { Add({false, Text}); }
  void SendBinary(std::string_view Bytes) override { Add({true, std::string(Bytes)}); }
  void SetClient(std::shared_ptr<TConnectionClient> NewClient) override {
    Client = std::move(NewClient);
  }

  std::vector<TFrame> Frames() {
    std::lock_guard Guard(Lock);
    return Sent;
  }
  // The text frames as they went out.
  std::vector<std::string> Texts() {
    std::vector<std::string> Result;
    for (const auto& F : Frames())
      if (!F.Binary) Result.push_back(F.Bytes);
    return Result;
  }
  bool WaitForFrames(size_t Count, std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    std::unique_lock Guard(Lock);
    return Changed.wait_for(Guard, Timeout, [&] { return Sent.size() >= Count; });
  }
  void Clear() {
    std::lock_guard Guard(Lock);
    Sent.clear();
  }
  // The end of the connection, as the server reports it: ConnectionEnded,
  // then the dispatcher is released.
  void End() {
    if (Client) Client->ConnectionEnded();
    Client.reset();
  }

 private:
  void Add(TFrame Frame) {
    std::lock_guard Guard(Lock);
    Sent.push_back(std::move(Frame));
    Changed.notify_all();
  }
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TFrame> Sent;
  std::shared_ptr<TConnectionClient> Client;
};

// The dispatcher's own log, handed to it (not installed as the process's
// log). Named apart from the support folder's TRecordingLog: test programs
// link both, and one name with two layouts breaks whichever is used.
class TDispatcherLog : public TEventLog {
 public:
  void Write(TEventType Type, const std::string& Text) override {
    std::lock_guard Guard(Lock);
    Entries.push_back({Type, Text});
  }
  std::vector<std::pair<TEventType, std::string>> Snapshot() {
    std::lock_guard Guard(Lock);
    return Entries;
  }
  size_t ErrorCount() {
    size_t N = 0;
    for (const auto& E : Snapshot()) N += E.first == TEventType::etError;
    return N;
  }

 private:
  std::mutex Lock;
  std::vector<std::pair<TEventType, std::string>> Entries;
};

// What probe handlers did, kept outside them so that it survives them.
struct TProbeRecord {
  std::mutex Lock;
  std::vector<std::string> Events;  // "create <type> <id> <data>", "feed ...", "destroy <id>"
  std::atomic<int> Alive{0};
  std::atomic<int> Destroyed{0};
  std::atomic<bool> DestroyedOffMain{false};
  void Add(const std::string& Event) {
    std::lock_guard Guard(Lock);
    Events.push_back(Event);
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard Guard(Lock);
    return Events;
  }
};

// The whole content of a payload window, read from its position 0.
inline std::string ReadAll(TStream& Stream) {
  std::string Bytes(static_cast<size_t>(Stream.Size()), '\0');
  Stream.Seek(0, TSeekOrigin::soBeginning);
  if (!Bytes.empty()) Stream.ReadBuffer(Bytes.data(), Bytes.size());
  return Bytes;
}

inline std::string Describe(const TMessageData& Data) {
  return Data.IsJSON() ? Data.Json().dump() : "bytes:" + ReadAll(Data.Stream());
}

// A handler that records its life; Behaviour runs in Start (to finish at
// once, start a thread, ...).
class TProbeHandler : public TSubscriber {
 public:
  using TBehaviour = std::function<void(TProbeHandler&)>;

  TProbeHandler(SubscriberManager& M, TRequestType Type, const std::string& Id,
                const nlohmann::ordered_json& Data, TProbeRecord& Rec, const TBehaviour& Behaviour)
      : TSubscriber(M, Type, Id, Data), Record(Rec), Behave(Behaviour) {
    Created(Type, TMessageData(Data));
  }
  TProbeHandler(SubscriberManager& M, TRequestType Type, const std::string& Id, TStream& Payload,
                TProbeRecord& Rec, const TBehaviour& Behaviour)
      : TSubscriber(M, Type, Id, Payload), Record(Rec), Behave(Behaviour) {
    Created(Type, TMessageData(Payload));
  }
  ~TProbeHandler() override {
    Stopping = true;
    if (Worker.joinable()) Worker.join();
    if (Services.MainThread != nullptr && !Services.MainThread->IsMainThread())
      Record.DestroyedOffMain = true;
    Record.Add("destroy " + ID);
    --Record.Alive;
    ++Record.Destroyed;
  }

  void Start() override {
    if (Behave) Behave(*this);
  }

  TProbeRecord& Record;
  std::thread Worker;  // joined by the destructor
  std::atomic<bool> Stopping{false};

 private:
  void Created(TRequestType Type, const TMessageData& Data) {
    ++Record.Alive;
    Record.Add("create " + std::to_string(Type) + " " + ID + " " + Describe(Data));
  }
  const TBehaviour Behave;
};

// Routes Type on Manager to probe handlers.
inline void RouteToProbe(TSubscriberManager& Manager, TRequestType Type, TProbeRecord& Record,
                         TProbeHandler::TBehaviour Behaviour = {}) {
  Manager.SetHandlerFactory(
      Type,
      [&Record, Behaviour](SubscriberManager& M, TRequestType T, const std::string& Id,
                           const TMessageData& Data) -> std::unique_ptr<Subscriber> {
        if (Data.IsJSON())
          return std::make_unique<TProbeHandler>(M, T, Id, Data.Json(), Record, Behaviour);
        return std::make_unique<TProbeHandler>(M, T, Id, Data.Stream(), Record, Behaviour);
      });
}

// The program's whole vocabulary (wire texts, signatures, budgets) with no
// handler behind any of it: RouteToProbe then serves a type.
inline void DeclareAllRequests(THandlerRegistry& Registry) {
  THandlerRegistry Full;
  RegisterMessagingHandlers(Full);
  RegisterPrinterHandlers(Full);
  RegisterPrintJobStateHandler(Full);
  RegisterPrintJobHandlers(Full);
  RegisterDeviceHandlers(Full);
  for (auto [Type, Entry] : Full.Entries()) {
    Entry.Factory = nullptr;
    Registry.Register(Type, std::move(Entry));
  }
}

// Services with a main thread and a user interface (either may be null).
inline THandlerServices ServicesWith(TMainThread* Main, TUserInterface* Ui = nullptr,
                                     THandlerServices Services = {}) {
  Services.MainThread = Main;
  Services.UserInterface = Ui;
  return Services;
}

// A dispatcher on a recording connection, kept alive by the connection as
// the program does, knowing every request type and routing the small
// requests (and what Register adds).
struct TDispatcherRig {
  TDispatcherLog Log;
  TRecordingConnection Connection;
  std::shared_ptr<TSubscriberManager> Manager;
  TProbeRecord Probes;

  explicit TDispatcherRig(THandlerServices Services = {}, TCertificate Cert = {},
                          void (*Register)(THandlerRegistry&) = nullptr,
                          const TPageLimits& Limits = {}) {
    THandlerRegistry Registry;
    DeclareAllRequests(Registry);
    RegisterMessagingHandlers(Registry);
    if (Register != nullptr) Register(Registry);
    if (Services.EventLog == nullptr) Services.EventLog = &Log;
    Manager = std::make_shared<TSubscriberManager>(Registry, std::move(Services), Connection,
                                                   std::move(Cert), Limits);
    Connection.SetClient(Manager);
  }
  explicit TDispatcherRig(const TPageLimits& Limits) : TDispatcherRig({}, {}, nullptr, Limits) {}
  ~TDispatcherRig() {
    Manager.reset();
    Connection.End();
  }
  // A message as the connection delivers it.
  void Text(const std::string& Message) { Connection.OnTextMessage(Message); }
  void Binary(const std::string& Bytes) {
    TMemoryStream Stream(Bytes);
    Connection.OnBinaryMessage(Stream);
  }
};

inline bool WaitUntil(const std::function<bool()>& Done,
                      std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zelvio::test
