#include "messaging/SubscriberManager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/KorFileStream.h"
#include "core/LogText.h"
#include "core/MainThread.h"
#include "core/ScopeGuard.h"
#include "messaging/EnvelopedData.h"

namespace zelvio {

namespace {

const char* const NoId = "NO_ID";
const char* const IdNotFound = "Error: Malformed message. ID not found";
const char* const NotSupported =
    "Error: Malformed message. Operation not supported or invalid message";
const char* const IdInUse =
    "Error: A request with this ID is still in progress and takes no further messages";
const char* const RequestEnded = "Error: No request with this ID is in progress";

// JSON text of a value; bytes that are not UTF-8 (identifiers taken from
// binary packages, device data) become U+FFFD rather than failing the send.
std::string JsonText(const nlohmann::ordered_json& Value) {
  return Value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The request identifier as text: strings as they are, numbers as their
// decimal text (an integral floating value without a fraction: 7.0 -> "7"),
// anything else (true, false, null, arrays, objects) as its compact JSON
// text, so that replies still carry something the page can match.
std::string IdText(const nlohmann::ordered_json& Id) {
  if (Id.is_string()) return Id.get<std::string>();
  if (Id.is_number_unsigned()) return std::to_string(Id.get<std::uint64_t>());
  if (Id.is_number_integer()) return std::to_string(Id.get<std::int64_t>());
  if (Id.is_number_float()) {
    const double D = Id.get<double>();
    if (std::isfinite(D) && D == std::trunc(D) && std::fabs(D) < 9.0e15)
      return std::to_string(static_cast<std::int64_t>(D));
  }
  return JsonText(Id);
}

}  // namespace

namespace {

// A message for a request that has ended rather than a new request: a
// "close", or serial data without the port a session starts with. Answered
// with an error instead of starting a handler that cannot work.
bool FollowUpOnly(TRequestType Type, const nlohmann::ordered_json& Data) {
  if (!Data.is_object()) return false;
  const auto Close = Data.find("close");
  if (Close != Data.end() && Close->is_boolean() && Close->get<bool>()) return true;
  return Type == rtSerial && !Data.contains("port") && Data.contains("data");
}

}  // namespace

std::unique_ptr<TParsedRequest> DecodeRequest(std::string_view Text, const TJsonLimits& Limits) {
  auto Parsed = std::make_unique<TParsedRequest>();
  try {
    Parsed->Request = ParseRequestJson(Text, Limits);
  } catch (const std::exception&) {
    Parsed->RequestError = std::current_exception();
    return Parsed;
  }
  const auto& Request = Parsed->Request;
  if (!Request.is_object()) return Parsed;
  const auto DataMember = Request.find("data");
  if (DataMember == Request.end() || !DataMember->is_string()) return Parsed;
  try {
    Parsed->Data = ParseRequestJson(DataMember->get_ref<const std::string&>(), Limits);
  } catch (const std::exception&) {
    Parsed->DataError = std::current_exception();
  }
  return Parsed;
}

TSubscriberManager::TSubscriberManager(const THandlerRegistry& Registry, THandlerServices Services,
                                       TConnection& Conn, TCertificate Cert,
                                       const TPageLimits& RequestLimits)
    : SubscriberManager(std::move(Services)),
      Connection(Conn),
      DecryptCert(std::move(Cert)),
      Logger(HandlerServices.EventLog != nullptr ? *HandlerServices.EventLog : ProcessLog()),
      Limits(RequestLimits) {
  for (const auto& [Type, Entry] : Registry.Entries()) {
    if (!Entry.Wire.empty()) Names.emplace(Entry.Wire, Type);
    if (!Entry.Signature.empty()) {
      Signatures.emplace_back(Entry.Signature, Type);
      LongestSignature = std::max(LongestSignature, Entry.Signature.size());
    }
    Budgets[Type] = Entry.Budget;
    if (Entry.Factory) Factories[Type] = Entry.Factory;
  }
  Connection.OnTextMessage = [this](const std::string& Text) { HandleTextMessage(Text); };
  Connection.OnBinaryMessage = [this](TStream& Stream) { HandleBinaryMessage(Stream); };
  // Requests are parsed on the connection's I/O thread; the decoder holds
  // nothing of the dispatcher.
  Connection.DecodeText = [Json = Limits.Json](std::string Text) -> std::unique_ptr<TDecodedText> {
    return DecodeRequest(Text, Json);
  };
  Connection.OnDecodedText = [this](TDecodedText& Decoded) {
    HandleRequest(static_cast<TParsedRequest&>(Decoded));
  };
  Connection.OnBinaryMessageLost = [this](const std::string& ID, const std::string& Why) {
    HandleLostBinary(ID, Why);
  };
}

TSubscriberManager::~TSubscriberManager() {
  // Code that may outlive us (release hand-overs, handler completions) finds
  // nobody from now on.
  Detach();
  // Dropped before the connection ended: it must not call back into us.
  if (!Ended.exchange(true)) {
    Connection.OnTextMessage = nullptr;
    Connection.OnBinaryMessage = nullptr;
    Connection.OnDecodedText = nullptr;
    Connection.OnBinaryMessageLost = nullptr;
  }
  THandlers Live;
  std::vector<std::unique_ptr<Subscriber>> Finished;
  {
    std::lock_guard Guard(HandlersLock);
    Live.swap(Handlers);
    Finished.swap(Released);
  }
  // Outside the lock: their destructors join threads that may still call
  // Finish or send.
  Live.clear();
  Finished.clear();
}

void TSubscriberManager::ConnectionEnded() { Ended.store(true, std::memory_order_release); }

void TSubscriberManager::SetHandlerFactory(TRequestType Type, THandlerFactory Factory) {
  if (Factory)
    Factories[Type] = std::move(Factory);
  else
    Factories.erase(Type);
}

bool TSubscriberManager::HasHandler(const std::string& ID) {
  std::lock_guard Guard(HandlersLock);
  return Handlers.count(ID) != 0;
}

Subscriber* TSubscriberManager::FindRequest(const std::string& ID) {
  std::lock_guard Guard(HandlersLock);
  const auto Found = Handlers.find(ID);
  return Found != Handlers.end() ? Found->second.get() : nullptr;
}

size_t TSubscriberManager::HandlerCount() {
  std::lock_guard Guard(HandlersLock);
  return Handlers.size();
}

std::optional<TRequestType> TSubscriberManager::GetRequestType(
    const nlohmann::ordered_json& Request) {
  if (!Request.is_object()) return std::nullopt;
  const auto Type = Request.find("type");
  if (Type == Request.end() || !Type->is_string()) return std::nullopt;
  const auto Found = Names.find(Type->get_ref<const std::string&>());
  if (Found == Names.end()) return std::nullopt;
  return Found->second;
}

std::optional<TRequestType> TSubscriberManager::GetPackageType(TStream& Stream) {
  std::string Head(LongestSignature, '\0');
  size_t Got = 0;
  Stream.Seek(0, TSeekOrigin::soBeginning);
  while (Got < Head.size()) {
    const size_t N = Stream.Read(Head.data() + Got, Head.size() - Got);
    if (N == 0) break;
    Got += N;
  }
  Stream.Seek(0, TSeekOrigin::soBeginning);
  for (const auto& [Signature, Type] : Signatures)
    if (Got >= Signature.size() && Head.compare(0, Signature.size(), Signature) == 0) return Type;
  return std::nullopt;
}

size_t TSubscriberManager::SignatureSize(TRequestType Type) const {
  for (const auto& [Signature, Of] : Signatures)
    if (Of == Type) return Signature.size();
  return 0;
}

void TSubscriberManager::HandleTextMessage(const std::string& Text) {
  HandleRequest(*DecodeRequest(Text, Limits.Json));
}

void TSubscriberManager::HandleLostBinary(const std::string& ID, const std::string& Why) {
  SendError(ID.empty() ? NoId : ID, Why);
}

void TSubscriberManager::HandleRequest(TParsedRequest& Parsed) {
  // A parse error is not answered: it ends the connection.
  if (Parsed.RequestError) std::rethrow_exception(Parsed.RequestError);
  const nlohmann::ordered_json& Request = Parsed.Request;
  if (!Request.is_object() || !Request.contains("id")) {
    SendError(NoId, IdNotFound);
    return;
  }
  const std::string ID = IdText(Request["id"]);
  const auto Type = GetRequestType(Request);
  if (!Type) {
    SendError(ID, NotSupported);
    return;
  }
  if (Parsed.DataError) std::rethrow_exception(Parsed.DataError);
  Dispatch(*Type, ID, TMessageData(Parsed.Data));
}

void TSubscriberManager::HandleBinaryMessage(TStream& Stream) {
  const int64_t Size = Stream.Size();
  if (Size < 15) {
    SendError(NoId, IdNotFound);
    return;
  }
  std::string ID(8, '\0');
  Stream.Seek(Size - 8, TSeekOrigin::soBeginning);
  Stream.ReadBuffer(ID.data(), ID.size());
  const auto Type = GetPackageType(Stream);
  // Window offsets are 32-bit: a larger package cannot be read.
  if (!Type || Size - 10 > INT32_MAX) {
    SendError(ID, NotSupported);
    return;
  }
  // The payload is read in place from the connection's buffer.
  TKorFileStream Payload(Stream, static_cast<int32_t>(SignatureSize(*Type)),
                         static_cast<int32_t>(Size - 10));
  Dispatch(*Type, ID, TMessageData(Payload));
}

void TSubscriberManager::Dispatch(TRequestType Type, const std::string& ID,
                                  const TMessageData& Data) {
  Subscriber* Target = nullptr;
  bool Created = false;
  size_t LiveOfKind = 0;
  const TBudget Budget = BudgetOf(Type);
  {
    std::lock_guard Guard(HandlersLock);
    const auto Found = Handlers.find(ID);
    if (Found != Handlers.end()) Target = Found->second.get();
    if (const auto Count = Live.find(Budget); Count != Live.end()) LiveOfKind = Count->second;
  }
  if (Target != nullptr && !Target->OnData) {
    // The live request goes on; the new one is not swallowed.
    SendError(ID, IdInUse);
    return;
  }
  if (Target == nullptr) {
    const auto Factory = Factories.find(Type);
    if (Factory == Factories.end()) {
      SendError(ID, NotSupported);
      return;
    }
    if (Data.IsJSON() && FollowUpOnly(Type, Data.Json())) {
      SendError(ID, RequestEnded);
      return;
    }
    const char* What = "";
    if (const size_t Bound = LimitOf(Budget, &What); Budget != bgNone && LiveOfKind >= Bound) {
      SendError(ID, std::string("Error: Too many ") + What + " on this page (at most " +
                        std::to_string(Bound) + ")");
      return;
    }
    std::unique_ptr<Subscriber> Handler = Factory->second(*this, Type, ID, Data);
    Target = Handler.get();
    Created = true;
    std::lock_guard Guard(HandlersLock);
    Handlers.emplace(ID, std::move(Handler));
    if (Budget != bgNone) {
      Types[ID] = Budget;
      ++Live[Budget];
    }
  }
  {
    std::lock_guard Guard(HandlersLock);
    Busy = Target;
  }
  // Whatever happens in Start or Feed (even an exception), the handler
  // becomes releasable afterwards, and one that finished meanwhile is
  // released right here (Finish posts no release while Busy is set).
  const TScopeGuard ReleaseAfter([this] { ReleaseFinished(); });
  const TScopeGuard NotBusy([this] {
    std::lock_guard Guard(HandlersLock);
    Busy = nullptr;
  });
  if (Created)
    Target->Start();
  else
    Target->Feed(Data, Data.IsJSON());
}

TSubscriberManager::TBudget TSubscriberManager::BudgetOf(TRequestType Type) const {
  const auto Found = Budgets.find(Type);
  return Found != Budgets.end() ? Found->second : bgNone;
}

size_t TSubscriberManager::LimitOf(TBudget Budget, const char** What) const {
  switch (Budget) {
    case bgSubscriptions:
      *What = "printer event subscriptions";
      return Limits.Subscriptions;
    case bgLists:
      *What = "printer list requests in progress";
      return Limits.Lists;
    case bgScans:
      *What = "scans in progress";
      return Limits.Scans;
    case bgSerial:
      *What = "serial sessions";
      return Limits.SerialSessions;
    case bgPrintJobs:
      *What = "print jobs in progress";
      return Limits.PrintJobs;
    case bgNone:
      break;
  }
  return 0;
}

void TSubscriberManager::Forget(const std::string& ID) {
  const auto Found = Types.find(ID);
  if (Found == Types.end()) return;
  if (auto Count = Live.find(Found->second); Count != Live.end() && Count->second > 0)
    --Count->second;
  Types.erase(Found);
}

void TSubscriberManager::SendText(const std::string& Text) {
  std::lock_guard Guard(SendLock);
  if (Ended.load(std::memory_order_acquire)) return;
  try {
    Connection.SendText(Text);
  } catch (const std::exception& E) {
    // The page has gone; senders on other threads must not fail for it.
    Logger.Warning(std::string("Sending a message failed: ") + E.what());
  }
}

void TSubscriberManager::SendMessage(const std::string& ID, nlohmann::ordered_json& Data) {
  const std::string Text =
      R"({"id":)" + JsonText(ID) + R"(,"type":"message","data":)" + JsonText(Data) + "}";
  // The value is ours now: release it and clear the caller's reference.
  Data = nullptr;
  SendText(Text);
}

void TSubscriberManager::SendBinary(const std::string& ID, std::string_view Bytes) {
  std::string Frame;
  Frame.reserve(Bytes.size() + ID.size());
  Frame.append(Bytes).append(ID);
  std::lock_guard Guard(SendLock);
  if (Ended.load(std::memory_order_acquire)) return;
  try {
    Connection.SendBinary(Frame);
  } catch (const std::exception& E) {
    Logger.Warning(std::string("Sending a message failed: ") + E.what());
  }
}

void TSubscriberManager::SendError(const std::string& ID, const std::string& Text) {
  // Both may carry what the page chose: cut short and escaped in the log.
  Logger.Error("Job ID " + LogText(ID) + "\r\nAditional info: " + LogText(Text, 512));
  SendText(R"({"id":)" + JsonText(ID) + R"(,"type":"error","data":)" + JsonText(Text) + "}");
}

void TSubscriberManager::Finish(std::string ID) {
  bool Schedule = false;
  {
    std::lock_guard Guard(HandlersLock);
    if (const auto Found = Handlers.find(ID); Found != Handlers.end()) {
      Released.push_back(std::move(Found->second));
      Handlers.erase(Found);
      Forget(ID);
      // While a message is being handled the dispatcher releases finished
      // handlers right after it (a handler that finishes in its own Start
      // costs no further job).
      Schedule = Busy == nullptr;
    }
  }
  // The identifier is free before the page learns it is: a request that
  // reuses it right after "last" gets a new handler.
  SendText(R"({"id":)" + JsonText(ID) + R"(,"type":"message","last":true})");
  if (Schedule) ScheduleRelease();
}

void TSubscriberManager::ScheduleRelease() {
  // Never destroyed here: Finish may run on the handler's own thread, or
  // inside the handler's own code on the main thread.
  TMainThread* Main = HandlerServices.MainThread;
  if (Main == nullptr) return;  // released after the current message, or by the destructor
  Main->Post(
      [A = Anchor()] {
        // On the main thread, where the dispatcher is destroyed: it cannot
        // go while this runs.
        A->With(
            [](SubscriberManager& M) { static_cast<TSubscriberManager&>(M).ReleaseFinished(); });
      },
      // Cancelled at shutdown: the destructor releases it.
      [](std::exception_ptr) {});
}

void TSubscriberManager::ReleaseFinished() {
  std::vector<std::unique_ptr<Subscriber>> Doomed;
  {
    std::lock_guard Guard(HandlersLock);
    for (auto& Handler : Released)
      if (Handler.get() != Busy) Doomed.push_back(std::move(Handler));
    std::erase(Released, nullptr);
  }
  Doomed.clear();
}

SubscriberManager::TDecryptor TSubscriberManager::Decryptor() const {
  return [Cert = DecryptCert](const std::string& Data) { return DecryptEnvelopedData(Cert, Data); };
}

bool TSubscriberManager::OpenEnvelopedData(std::string& Text, const std::string& Data) {
  try {
    Text = DecryptEnvelopedData(DecryptCert, Data);
    return true;
  } catch (const EEnvelopedData& E) {
    Text.clear();
    SendError(NoId, "Decrypting File Password: Could not decrypt the message. \r\n" + E.Kind() +
                        ": " + E.what());
    return false;
  }
}

}  // namespace zelvio
