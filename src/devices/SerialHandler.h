#pragma once
// "serial": a session on a serial port. The handler opens the port through
// the serial loop that all sessions share (trying again every 100 ms until
// the open time-out), then stays under its request identifier: later
// messages are commands for the port, and what the device sends is
// forwarded to the page.
//
// Threads: the constructor, Start, the page's commands and the forwarding of
// received data run on the main thread. The loop thread opens, reads and
// writes the port and hands each event to the main thread without waiting;
// it reads no more of a port until the main thread has taken its last
// chunk. The destructor (main thread) takes the port out of the loop, then
// closes it, discarding what is pending.
#include <memory>
#include <string>
#include <vector>

#include "devices/SerialLoop.h"
#include "devices/SerialPort.h"
#include "messaging/Subscriber.h"

namespace zelvio {

// The reply member "data" for received bytes: valid UTF-8 travels as the
// text it is; anything else as base64, with "encoding": "base64" beside it.
nlohmann::ordered_json SerialDataReply(const std::string& Bytes);

// Decodes base64 text (the standard alphabet, padding optional, line breaks
// and blanks ignored). False when Text is no base64.
bool DecodeBase64(const std::string& Text, std::string& Bytes);

class TSerialHandler : public TSubscriber {
 public:
  // Main thread. Reads and checks the members; throws
  // "Serial Port required parameters were not specified or are invalid".
  TSerialHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                 const nlohmann::ordered_json& Data);
  // Main thread. Takes the port out of the loop and closes it.
  ~TSerialHandler() override;

  // Main thread. Refuses a name that is no device path, else starts
  // opening.
  void Start() override;

 private:
  struct TLink;

  // Main thread: one later message of the session.
  void ClientDataReceived(const TMessageData& Data, bool IsJSON);
  // Main thread: carries out a message on the open port.
  void Execute(const nlohmann::ordered_json& D);
  void Write(std::string Bytes);
  // Main thread: what the loop reports.
  void PortDataReceived(const std::string& Bytes);
  void Opened();
  void OpenFailed(const std::string& Text);
  void Forward();
  // Main thread: every message kept until the port opened gets an error
  // reply saying it was not carried out.
  void DropKept(const std::string& Why);

  std::string Port;
  TSerialSettings Settings;
  std::string EndMarker;
  std::string RxBuffer;   // main thread
  bool IsOpened = false;  // main thread
  // Messages that came before the port was open, carried out in order once
  // it is (main thread); their data bytes count against the write limit.
  std::vector<nlohmann::ordered_json> Kept;
  size_t KeptBytes = 0;
  size_t WriteLimit;
  std::chrono::milliseconds OpenTimeout;
  std::shared_ptr<TLink> Link;
  // The loop of a handler whose services have none (tests); goes last.
  std::unique_ptr<TSerialLoop> OwnLoop;
  std::unique_ptr<TSerialPort> ComPort;
  TSerialLoop* Loop;
  TSerialLoop::TId Channel = 0;
};

}  // namespace zelvio
