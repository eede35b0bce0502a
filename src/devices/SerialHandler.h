#pragma once
// "serial": a session on a serial port. The handler opens the port on a
// session thread of its own (trying again every 100 ms until the open
// time-out), then stays under its request identifier: later messages are
// commands for the port, and what the device sends is forwarded to the page.
//
// Threads: the constructor, Start, the page's commands and the forwarding of
// received data run on the main thread. The session thread opens the port
// and then reads it (poll(2), 100 ms per wait), handing every chunk to the
// main thread; a writer thread writes the page's data, so that a line held
// by flow control never stops the main thread. The destructor (main thread)
// stops both and joins them, then closes the port, discarding what is
// pending.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/SerialPort.h"
#include "messaging/Subscriber.h"

namespace zelvio {

// Past this many bytes without the end marker, received data is forwarded
// as it stands.
constexpr size_t SerialRxLimit = 64 * 1024;

// The reply member "data" for received bytes: valid UTF-8 travels as the
// text it is; anything else as base64, with "encoding": "base64" beside it.
nlohmann::ordered_json SerialDataReply(const std::string& Bytes);

class TSerialHandler : public TSubscriber {
 public:
  using TPortFactory = std::function<std::unique_ptr<TSerialPort>()>;

  // Main thread. Reads and checks the members; throws
  // "Serial Port required parameters were not specified or are invalid".
  TSerialHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                 const nlohmann::ordered_json& Data);
  // Main thread. Stops and joins the session's threads, closes the port.
  ~TSerialHandler() override;

  // Main thread. Refuses a device that is no terminal, else starts opening.
  void Start() override;

  // How long opening may keep failing before the session gives up
  // (180 s unless the settings or a test say otherwise). Any thread.
  static void SetOpenTimeout(std::chrono::milliseconds Limit);
  static std::chrono::milliseconds OpenTimeout();
  // Where ports come from: the platform's by default; tests put a stand-in
  // of the line operations here (null restores the default). Main thread.
  static void SetPortFactory(TPortFactory Factory);

 private:
  struct TShared;

  // Main thread: one later message of the session.
  void ClientDataReceived(const TMessageData& Data, bool IsJSON);
  // Main thread: bytes the session thread read.
  void PortDataReceived(const std::string& Bytes);
  // Main thread: what the session thread reports.
  void Opened();
  void OpenFailed(const std::string& Text);
  void Forward();

  // Session thread: opening, then reading.
  void Run();
  // Writer thread.
  void WriteLoop();

  std::string Port;
  TSerialSettings Settings;
  std::string EndMarker;
  std::string RxBuffer;   // main thread
  bool IsOpened = false;  // main thread
  std::shared_ptr<TShared> Shared;
  std::unique_ptr<TSerialPort> ComPort;
  std::thread Session;
  std::thread Writer;
};

}  // namespace zelvio
