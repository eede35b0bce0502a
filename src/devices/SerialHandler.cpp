#include "devices/SerialHandler.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>

#include "core/JsonMembers.h"
#include "core/MainThread.h"
#include "core/Utf8.h"
#include "devices/DeviceServices.h"

namespace zelvio {

namespace {

const char* const ParameterError =
    "Serial Port required parameters were not specified or are invalid";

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

int Base64Digit(unsigned char C) {
  if (C >= 'A' && C <= 'Z') return C - 'A';
  if (C >= 'a' && C <= 'z') return C - 'a' + 26;
  if (C >= '0' && C <= '9') return C - '0' + 52;
  if (C == '+') return 62;
  if (C == '/') return 63;
  return -1;
}

// A whole-number member, or Default when it is missing or not a whole
// number (a fraction is of another type).
double NumberMember(const nlohmann::ordered_json& D, const char* Key, double Default) {
  auto It = D.find(Key);
  if (It == D.end()) return Default;
  const std::optional<int64_t> V = JsonWholeNumber(*It);
  return V ? static_cast<double>(*V) : Default;
}

const nlohmann::ordered_json* BoolMember(const nlohmann::ordered_json& D, const char* Key) {
  auto It = D.find(Key);
  return It != D.end() && It->is_boolean() ? &*It : nullptr;
}

}  // namespace

bool DecodeBase64(const std::string& Text, std::string& Bytes) {
  Bytes.clear();
  Bytes.reserve(Text.size() / 4 * 3 + 3);
  unsigned Acc = 0;
  int Bits = 0;
  size_t Padding = 0, Digits = 0;
  for (const char Ch : Text) {
    const auto C = static_cast<unsigned char>(Ch);
    if (C == ' ' || C == '\t' || C == '\r' || C == '\n') continue;
    if (C == '=') {
      ++Padding;
      continue;
    }
    const int V = Base64Digit(C);
    if (V < 0 || Padding > 0) return false;  // a stranger, or a digit after "="
    ++Digits;
    Acc = (Acc << 6) | static_cast<unsigned>(V);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Bytes += static_cast<char>((Acc >> Bits) & 0xFF);
    }
  }
  // A single digit past a group carries no whole byte; padding must fill
  // the group it closes.
  if (Digits % 4 == 1) return false;
  if (Padding > 0 && (Digits + Padding) % 4 != 0) return false;
  return Padding <= 2;
}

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

// What the loop's hand-overs reach the handler by; it outlives the handler
// when a hand-over is still queued.
struct TSerialHandler::TLink {
  // The handler while it lives; read and cleared on the main thread only.
  TSerialHandler* Handler = nullptr;
  TMainThread* Main = nullptr;

  // Loop thread: runs Fn with the handler on the main thread, not waiting.
  void ToMain(const std::shared_ptr<TLink>& Self, std::function<void(TSerialHandler&)> Fn) {
    auto Work = [Self, Fn = std::move(Fn)] {
      if (TSerialHandler* H = Self->Handler) Fn(*H);
    };
    if (Main == nullptr) return Work();  // no main loop (tests without one)
    Main->Post(std::move(Work), nullptr);
  }
};

TSerialHandler::TSerialHandler(SubscriberManager& Owner, TRequestType RequestType,
                               const std::string& RequestID, const nlohmann::ordered_json& Data)
    : TSubscriber(Owner, RequestType, RequestID, Data), Link(std::make_shared<TLink>()) {
  static const nlohmann::ordered_json Empty = nlohmann::ordered_json::object();
  const nlohmann::ordered_json& D = Data.is_object() ? Data : Empty;
  Port = JsonStringMember(D, "port");
  EndMarker = JsonStringMember(D, "end", "\r\n");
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
  const TDeviceServices& Devices = DeviceServicesOf(Services);
  WriteLimit = Devices.SerialWriteLimit;
  OpenTimeout = Devices.SerialOpenTimeout;
  ComPort =
      Devices.PortFactory ? Devices.PortFactory() : CreateSerialPort(Devices.ExtraDevicePaths());
  if (Devices.SerialLoop == nullptr) OwnLoop = std::make_unique<TSerialLoop>();
  Loop = Devices.SerialLoop != nullptr ? Devices.SerialLoop : OwnLoop.get();
  Link->Main = Services.MainThread;
}

TSerialHandler::~TSerialHandler() {
  Link->Handler = nullptr;
  // Data not written yet is dropped with the session.
  if (Channel != 0) Loop->Remove(Channel);
  ComPort->Close(true);
}

void TSerialHandler::Start() {
  Link->Handler = this;
  OnData = [this](const TMessageData& Data, bool IsJSON) { ClientDataReceived(Data, IsJSON); };
  const std::string Path = SerialDevicePath(Port);
  if (Path.empty()) return OpenFailed("Could not open the port " + Port + ". Not a serial device");
  TSerialLoop::TEvents Events;
  const std::string Name = Port;
  Events.OnOpened = [L = Link] { L->ToMain(L, [](TSerialHandler& H) { H.Opened(); }); };
  Events.OnOpenFailed = [L = Link, Name](bool Refused, const std::string& Reason, int Code) {
    std::string Text = "Could not open the port " + Name + ". ";
    if (Refused) {
      // "not a serial device": the sentence's first word capitalised.
      std::string Why = Reason;
      if (!Why.empty())
        Why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Why[0])));
      Text += Why;
    } else {
      // A device that never appeared says no more; one that was there
      // but would not open says why.
      Text += "Timeout";
      if (Code != ENOENT && !Reason.empty()) Text += ": " + Reason;
    }
    L->ToMain(L, [Text](TSerialHandler& H) { H.OpenFailed(Text); });
  };
  Events.OnData = [L = Link](std::string Bytes) {
    L->ToMain(L, [Bytes = std::move(Bytes)](TSerialHandler& H) {
      H.PortDataReceived(Bytes);
      H.Loop->ResumeReading(H.Channel);
    });
  };
  Events.OnWriteFailed = [L = Link, Name](const std::string& Reason) {
    const std::string Text = "Could not write to the port " + Name + ": " + Reason;
    L->ToMain(L, [Text](TSerialHandler& H) { H.ReportError(Text, rpClient); });
  };
  Channel = Loop->Add(*ComPort, Path, Settings, OpenTimeout, std::move(Events));
}

void TSerialHandler::Opened() {
  if (IsOpened) return;
  IsOpened = true;
  nlohmann::ordered_json Reply = {{"result", "Open"}};
  SendMessage(Reply, false);
  // What the page sent meanwhile, in its order.
  std::vector<nlohmann::ordered_json> Early = std::move(Kept);
  Kept.clear();
  KeptBytes = 0;
  for (const auto& D : Early) Execute(D);
}

void TSerialHandler::OpenFailed(const std::string& Text) {
  Link->Handler = nullptr;  // nothing more goes out after the last message
  DropKept("the port " + Port + " did not open");
  ReportError(Text, rpBoth);
  Finish();
}

void TSerialHandler::DropKept(const std::string& Why) {
  for (size_t I = 0; I < Kept.size(); ++I) ReportError("Not carried out: " + Why, rpClient);
  Kept.clear();
  KeptBytes = 0;
}

namespace {
// Whether a later message asks for anything but "close".
bool AsksForSomething(const nlohmann::ordered_json& D) {
  for (const char* Line : {"rts", "cts", "dtr", "dsr"})
    if (BoolMember(D, Line) != nullptr) return true;
  auto It = D.find("data");
  return It != D.end() && It->is_string() && !It->get_ref<const std::string&>().empty();
}
}  // namespace

void TSerialHandler::ClientDataReceived(const TMessageData& Data, bool IsJSON) {
  if (!IsJSON || !Data.Json().is_object()) return;
  const nlohmann::ordered_json& D = Data.Json();
  if (const auto* Close = BoolMember(D, "close"); Close != nullptr && Close->get<bool>()) {
    // The session ends; data not written yet is dropped with it.
    Link->Handler = nullptr;
    DropKept("the session was closed before the port opened");
    Finish();
    return;
  }
  if (IsOpened) return Execute(D);
  // Not open yet: kept, and carried out once it is.
  if (!AsksForSomething(D)) return;
  auto It = D.find("data");
  const size_t Bytes =
      It != D.end() && It->is_string() ? It->get_ref<const std::string&>().size() : 0;
  if (KeptBytes > 0 && KeptBytes + Bytes > WriteLimit) {
    ReportError("Could not write to the port " + Port + ": the port is not open yet and " +
                    std::to_string(KeptBytes) + " bytes are waiting for it",
                rpClient);
    return;
  }
  KeptBytes += Bytes;
  Kept.push_back(D);
}

void TSerialHandler::Execute(const nlohmann::ordered_json& D) {
  try {
    if (Settings.FlowControl == fcNone) {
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
  if (It == D.end() || !It->is_string()) return;
  std::string Bytes = It->get<std::string>();
  if (Bytes.empty()) return;
  // Binary data travels as base64 with "encoding": "base64" beside it.
  if (auto Enc = D.find("encoding"); Enc != D.end() && Enc->is_string() && *Enc == "base64") {
    std::string Decoded;
    if (!DecodeBase64(Bytes, Decoded))
      return ReportError("Could not write to the port " + Port + ": the data is not valid base64",
                         rpClient);
    Bytes = std::move(Decoded);
  }
  Write(std::move(Bytes));
}

void TSerialHandler::Write(std::string Bytes) {
  size_t Waiting = 0;
  if (!Loop->Write(Channel, std::move(Bytes), WriteLimit, &Waiting))
    ReportError("Could not write to the port " + Port + ": the device does not take data (" +
                    std::to_string(Waiting) + " bytes are still waiting)",
                rpClient);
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
