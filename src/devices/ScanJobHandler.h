#pragma once
// "scan_job": one image from a scanner, answered as a JPEG or PNG file.
//
// Threads: the request is checked on the main thread; connecting to the
// scanner (SANE may take seconds to list its devices), the transfer and the
// encoding run on the scan thread, which sends the replies. A watch thread
// ends a scan that takes longer than the scan time-out and cancels it: a
// time-out during the connect is reported like a failed connect (the error,
// then the last message), one during the transfer as a transfer failure
// ("Parsing OK", the error, then the last message). Every scan ends with the
// last message. Releasing the handler cancels a scan in progress and joins
// both threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/ClientScanJobParser.h"
#include "devices/ScannerDevice.h"
#include "messaging/Subscriber.h"

namespace zelvio {

// How many scan threads were left to a driver that never returned from a
// cancelled scan. Such a thread may still be inside the driver when the
// process ends; the driver's own clean-up at exit could then wait for it for
// ever, so the program ends without running it (see RunProgram).
int AbandonedScanThreads();

class TScanJobHandlerThread {
 public:
  // Takes the device. Limit: how long connecting and scanning may take.
  TScanJobHandlerThread(std::unique_ptr<TScannerDevice> Device, std::chrono::milliseconds Limit);
  // Cancels a scan in progress and joins the threads. A scan thread stuck in
  // the scanner's driver for longer than a grace period is left to end on
  // its own (it keeps what it uses) and logged.
  ~TScanJobHandlerThread();
  TScanJobHandlerThread(const TScanJobHandlerThread&) = delete;
  TScanJobHandlerThread& operator=(const TScanJobHandlerThread&) = delete;

  // Set before Start; called on the scan or watch thread. Exactly one of
  // OnConnectError, OnDone and OnError is called, unless the thread object
  // is destroyed first; OnConnected comes before OnDone or OnError, and
  // never after OnConnectError. A time-out during the connect is an
  // OnConnectError ("Could not start scan job. Timeout"), one during the
  // scan an OnError.
  std::function<void()> OnConnected;
  std::function<void(const std::string& Text)> OnConnectError;
  std::function<void(TScanJobHandlerThread&)> OnDone;
  std::function<void(TScanJobHandlerThread&)> OnError;

  // Valid in OnDone and OnError.
  std::string ImageData;
  std::string ErrorText;
  double EncodeMs = 0;

  void Start();

  // How long the destructor waits for a scan thread that was cancelled.
  static constexpr std::chrono::milliseconds Grace{3000};

 private:
  struct TState;
  std::shared_ptr<TState> State;
  std::thread Worker, Watch;
};

class TScanJobHandler : public TSubscriber {
 public:
  // Main thread. Keeps the request's data for Start.
  TScanJobHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                  const nlohmann::ordered_json& Data);
  // Main thread. Cancels and joins the scan.
  ~TScanJobHandler() override;

  // Main thread. Checks the request (an error is reported to the page and
  // the user, then the last message) and starts the scan thread.
  void Start() override;

 private:
  const nlohmann::ordered_json Data;
  std::unique_ptr<TScanJobHandlerThread> Thread;
};

}  // namespace zelvio
