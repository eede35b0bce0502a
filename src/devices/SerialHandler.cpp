#include "devices/SerialHandler.h"

#include <cmath>
#include <limits>

#include "core/MainThread.h"

namespace zelvio {

namespace {

const char* const ParameterError =
    "Serial Port required parameters were not specified or are invalid";

std::atomic<long long> OpenLimitMs{180000};

TSerialHandler::TPortFactory& PortFactory() {
  static TSerialHandler::TPortFactory Factory;
  return Factory;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& S) {
  const auto* P = reinterpret_cast<const unsigned char*>(S.data());
  const auto* End = P + S.size();
  while (P < End) {
    const unsigned char C = *P;
    if (C < 0x80) {
      ++P;
      continue;
    }
    size_t Len = 0;
    unsigned Min = 0, Cp = 0;
    if ((C & 0xE0) == 0xC0)
      Len = 2, Min = 0x80, Cp = C & 0x1F;
    else if ((C & 0xF0) == 0xE0)
      Len = 3, Min = 0x800, Cp = C & 0x0F;
    else if ((C & 0xF8) == 0xF0)
      Len = 4, Min = 0x10000, Cp = C & 0x07;
    else
      return false;
    if (static_cast<size_t>(End - P) < Len) return false;
    for (size_t I = 1; I < Len; ++I) {
      if ((P[I] & 0xC0) != 0x80) return false;
      Cp = (Cp << 6) | (P[I] & 0x3F);
    }
    if (Cp < Min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) return false;
    P += Len;
  }
  return true;
}

std::string Base64(const std::string& In) {
  static const char* Digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  Out.reserve((In.size() + 2) / 3 * 4);
  size_t I = 0;
  for (; I + 2 < In.size(); I += 3) {
    const unsigned V = (static_cast<unsigned char>(In[I]) << 16) |
                       (static_cast<unsigned char>(In[I + 1]) << 8) |
                       static_cast<unsigned char>(In[I + 2]);
    Out += Digits[V >> 18];
    Out += Digits[(V >> 12) & 63];
    Out += Digits[(V >> 6) & 63];
    Out += Digits[V & 63];
  }
  if (I < In.size()) {
    unsigned V = static_cast<unsigned char>(In[I]) << 16;
    if (I + 1 < In.size()) V |= static_cast<unsigned char>(In[I + 1]) << 8;
    Out += Digits[V >> 18];
    Out += Digits[(V >> 12) & 63];
    Out += I + 1 < In.size() ? Digits[(V >> 6) & 63] : '=';
    Out += '=';
  }
  return Out;
}

// A member of the request, or Default when it is missing or of another type.
std::string TextMember(const nlohmann::ordered_json& D, const char* Key,
                       const std::string& Default) {
  auto It = D.find(Key);
  return It != D.end() && It->is_string() ? It->get<std::string>() : Default;
}

double NumberMember(const nlohmann::ordered_json& D, const char* Key, double Default) {
  auto It = D.find(Key);
  return It != D.end() && It->is_number() ? It->get<double>() : Default;
}

const nlohmann::ordered_json* BoolMember(const nlohmann::ordered_json& D, const char* Key) {
  auto It = D.find(Key);
  return It != D.end() && It->is_boolean() ? &*It : nullptr;
}

}  // namespace

nlohmann::ordered_json SerialDataReply(const std::string& Bytes) {
  nlohmann::ordered_json Reply = nlohmann::ordered_json::object();
  if (IsValidUtf8(Bytes)) {
    Reply["data"] = Bytes;
  } else {
    Reply["data"] = Base64(Bytes);
    Reply["encoding"] = "base64";
  }
  return Reply;
}

// What the session's threads and the main thread's hand-overs share; it
// outlives the handler when a hand-over is still queued.
struct TSerialHandler::TShared {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stop = false;                   // under Lock
  bool Handled = false;                // under Lock: the last hand-over ran
  std::deque<std::string> Outgoing;    // under Lock: data for the writer
  std::atomic<bool> Cancelled{false};  // makes a waiting write give up
  // The handler while it lives; read and cleared on the main thread only.
  std::atomic<TSerialHandler*> Handler{nullptr};
  TMainThread* Main = nullptr;

  bool Stopping() {
    std::lock_guard Guard(Lock);
    return Stop;
  }
  // Waits up to For, or until the session stops; true when it stopped.
  bool Sleep(std::chrono::milliseconds For) {
    std::unique_lock Guard(Lock);
    return Wake.wait_for(Guard, For, [this] { return Stop; });
  }
  // Runs Fn with the handler on the main thread; with Wait, until it ran or
  // the session stopped.
  void ToMain(std::function<void(TSerialHandler&)> Fn, bool Wait,
              const std::shared_ptr<TShared>& Self) {
    {
      std::lock_guard Guard(Lock);
      Handled = false;
    }
    auto Work = [Self, Fn = std::move(Fn)] {
      if (TSerialHandler* H = Self->Handler.load()) Fn(*H);
    };
    auto Done = [Self](std::exception_ptr) {
      std::lock_guard Guard(Self->Lock);
      Self->Handled = true;
      Self->Wake.notify_all();
    };
    if (Main == nullptr) {
      Work();
      Done(nullptr);
      return;
    }
    Main->Post(std::move(Work), std::move(Done));
    if (!Wait) return;
    std::unique_lock Guard(Lock);
    Wake.wait(Guard, [this] { return Handled || Stop; });
  }
};

void TSerialHandler::SetOpenTimeout(std::chrono::milliseconds Limit) {
  OpenLimitMs = Limit.count();
}
std::chrono::milliseconds TSerialHandler::OpenTimeout() {
  return std::chrono::milliseconds(OpenLimitMs.load());
}
void TSerialHandler::SetPortFactory(TPortFactory Factory) { PortFactory() = std::move(Factory); }

TSerialHandler::TSerialHandler(SubscriberManager& Owner, TRequestType RequestType,
                               const std::string& RequestID, const nlohmann::ordered_json& Data)
    : TSubscriber(Owner, RequestType, RequestID, Data), Shared(std::make_shared<TShared>()) {
  static const nlohmann::ordered_json Empty = nlohmann::ordered_json::object();
  const nlohmann::ordered_json& D = Data.is_object() ? Data : Empty;
  Port = TextMember(D, "port", "");
  EndMarker = TextMember(D, "end", "\r\n");
  const double Baud = NumberMember(D, "baud_rate", 0);
  const double Bits = std::trunc(NumberMember(D, "data_bits", -1));
  const double Flow = std::trunc(NumberMember(D, "flow_control", -1));
  const double Parity = std::trunc(NumberMember(D, "parity", -1));
  const double Stop = std::trunc(NumberMember(D, "stop_bits", -1));
  // A speed must be a positive number of bits per second that fits the port.
  const bool BadBaud = !(Baud >= 1) || Baud > std::numeric_limits<uint32_t>::max();
  if (Port.empty() || BadBaud || Bits < 0 || Flow < 0 || Parity < 0 || Stop < 0 || Bits > 3 ||
      Flow > 3 || Parity > 4 || Stop > 2)
    throw std::runtime_error(ParameterError);
  Settings.BaudRate = static_cast<uint32_t>(Baud);
  Settings.DataBits = static_cast<TDataBits>(static_cast<int>(Bits));
  Settings.FlowControl = static_cast<TFlowControl>(static_cast<int>(Flow));
  Settings.Parity = static_cast<TParity>(static_cast<int>(Parity));
  Settings.StopBits = static_cast<TStopBits>(static_cast<int>(Stop));
  ComPort = PortFactory() ? PortFactory()() : CreateSerialPort();
  Shared->Main = Services.MainThread != nullptr ? Services.MainThread : MainThread();
}

TSerialHandler::~TSerialHandler() {
  Shared->Handler = nullptr;
  {
    std::lock_guard Guard(Shared->Lock);
    Shared->Stop = true;
    Shared->Outgoing.clear();  // data not written yet is dropped
  }
  Shared->Cancelled = true;
  Shared->Wake.notify_all();
  if (Session.joinable()) Session.join();
  if (Writer.joinable()) Writer.join();
  ComPort->Close(true);
}

void TSerialHandler::Start() {
  Shared->Handler = this;
  // Before the port is open only "close" is heeded.
  OnData = [this](const TMessageData& Data, bool IsJSON) { ClientDataReceived(Data, IsJSON); };
  if (SerialDevicePath(Port).empty())
    return OpenFailed("Could not open the port " + Port + ". Not a serial device");
  Session = std::thread([this] { Run(); });
}

void TSerialHandler::Run() {
  const std::string Path = SerialDevicePath(Port);
  const auto Deadline = std::chrono::steady_clock::now() + OpenTimeout();
  auto Self = Shared;
  for (;;) {
    if (Self->Stopping()) return;
    try {
      ComPort->Open(Path, Settings);
      break;
    } catch (const ESerialPort& E) {
      if (!E.OpenFailed) {
        // There, but no terminal: never tried again.
        const std::string Text = "Could not open the port " + Port + ". Not a serial device";
        Self->ToMain([Text](TSerialHandler& H) { H.OpenFailed(Text); }, false, Self);
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= Deadline) {
      const std::string Text = "Could not open the port " + Port + ". Timeout";
      Self->ToMain([Text](TSerialHandler& H) { H.OpenFailed(Text); }, false, Self);
      return;
    }
    if (Self->Sleep(std::chrono::milliseconds(100))) return;
  }
  Self->ToMain([](TSerialHandler& H) { H.Opened(); }, true, Self);

  std::string Buffer(SerialRxLimit, '\0');
  while (!Self->Stopping()) {
    size_t N = 0;
    try {
      N = ComPort->Read(Buffer.data(), Buffer.size(), std::chrono::milliseconds(100));
    } catch (const ESerialPort&) {
      // The device went away or failed: nothing is reported; look again later.
      if (Self->Sleep(std::chrono::milliseconds(100))) return;
      continue;
    }
    if (N == 0) continue;
    std::string Chunk(Buffer.data(), N);
    Self->ToMain([Chunk = std::move(Chunk)](TSerialHandler& H) { H.PortDataReceived(Chunk); }, true,
                 Self);
  }
}

void TSerialHandler::WriteLoop() {
  auto Self = Shared;
  for (;;) {
    std::string Bytes;
    {
      std::unique_lock Guard(Self->Lock);
      Self->Wake.wait(Guard, [&] { return Self->Stop || !Self->Outgoing.empty(); });
      if (Self->Stop) return;
      Bytes = std::move(Self->Outgoing.front());
      Self->Outgoing.pop_front();
    }
    try {
      ComPort->Write(Bytes.data(), Bytes.size(), &Self->Cancelled);
    } catch (const ESerialPort&) {
      // A failed write is not reported (the device decides what it took).
    }
  }
}

void TSerialHandler::Opened() {
  if (IsOpened) return;
  IsOpened = true;
  Writer = std::thread([this] { WriteLoop(); });
  nlohmann::ordered_json Reply = {{"result", "Open"}};
  SendMessage(Reply, false);
}

void TSerialHandler::OpenFailed(const std::string& Text) {
  Shared->Handler = nullptr;  // nothing more goes out after the last message
  ReportError(Text, rpBoth);
  Finish();
}

void TSerialHandler::ClientDataReceived(const TMessageData& Data, bool IsJSON) {
  if (!IsJSON || !Data.Json().is_object()) return;
  const nlohmann::ordered_json& D = Data.Json();
  try {
    if (const auto* Close = BoolMember(D, "close"); Close != nullptr && Close->get<bool>()) {
      // The session ends; data not written yet is dropped with it.
      Shared->Handler = nullptr;
      Finish();
      return;
    }
    if (IsOpened && Settings.FlowControl == fcNone) {
      if (const auto* Rts = BoolMember(D, "rts")) ComPort->SetRTS(Rts->get<bool>());
      if (BoolMember(D, "cts") != nullptr) {
        nlohmann::ordered_json Reply = {{"cts", ComPort->CTS()}};
        SendMessage(Reply, false);
      }
      if (const auto* Dtr = BoolMember(D, "dtr")) ComPort->SetDTR(Dtr->get<bool>());
      if (BoolMember(D, "dsr") != nullptr) {
        nlohmann::ordered_json Reply = {{"dsr", ComPort->DSR()}};
        SendMessage(Reply, false);
      }
    }
  } catch (const std::exception&) {
    // A failing line operation ends the commands silently; data still goes.
  }
  auto It = D.find("data");
  if (!IsOpened || It == D.end() || !It->is_string()) return;
  std::string Bytes = It->get<std::string>();
  if (Bytes.empty()) return;
  {
    std::lock_guard Guard(Shared->Lock);
    Shared->Outgoing.push_back(std::move(Bytes));
  }
  Shared->Wake.notify_all();
}

void TSerialHandler::PortDataReceived(const std::string& Bytes) {
  RxBuffer += Bytes;
  // An empty marker forwards every chunk; a device that never sends the
  // marker is forwarded in pieces of the bound, nothing lost.
  if (EndMarker.empty() || RxBuffer.find(EndMarker) != std::string::npos ||
      RxBuffer.size() >= SerialRxLimit)
    Forward();
}

void TSerialHandler::Forward() {
  nlohmann::ordered_json Reply = SerialDataReply(RxBuffer);
  RxBuffer.clear();
  SendMessage(Reply, false);
}

}  // namespace zelvio
