#include "devices/ScanJobHandler.h"

#include <atomic>

#include "core/EventLog.h"
#include "devices/DeviceServices.h"

namespace zelvio {

// What the scan and watch threads use; it outlives the thread object when a
// scan thread is left behind in a hung driver.
struct TScanJobHandlerThread::TState {
  std::shared_ptr<TScannerDevice> Device;  // under Lock; the scan thread lets go when done
  std::chrono::milliseconds Limit{0};
  std::mutex Lock;
  std::condition_variable Wake;
  bool Finished = false;  // under Lock: the scan thread has nothing left to do
  bool Stop = false;      // under Lock
  // Under Lock. "Parsing OK" goes out between connecting and scanning; a
  // time-out waits until it has gone, so that one order holds: the
  // announcement, then the outcome.
  enum { psConnecting, psAnnouncing, psScanning } Phase = psConnecting;
  // The one outcome is reported by whoever claims it first: the scan
  // thread, the watch thread (time-out) or the destructor (nobody).
  std::atomic<bool> Claimed{false};
  bool Claim() { return !Claimed.exchange(true); }
  // Cancels the scan if it is still running; never under Lock (a driver
  // may take its time).
  void Cancel() {
    std::shared_ptr<TScannerDevice> Running;
    {
      std::lock_guard Guard(Lock);
      Running = Device;
    }
    if (Running) Running->Cancel();
  }
};

TScanJobHandlerThread::TScanJobHandlerThread(std::unique_ptr<TScannerDevice> Device,
                                             std::chrono::milliseconds Limit)
    : State(std::make_shared<TState>()) {
  State->Device = std::move(Device);
  State->Limit = Limit;
}

void TScanJobHandlerThread::Start() {
  auto S = State;
  Worker = std::thread([this, S] {
    std::shared_ptr<TScannerDevice> Device;
    {
      std::lock_guard Guard(S->Lock);
      Device = S->Device;
    }
    bool Connected = false;
    try {
      Device->Connect();
      Connected = true;
      bool Announce = false;
      {
        std::lock_guard Guard(S->Lock);
        // A time-out that came during the connect has answered already.
        if (!S->Claimed) {
          Announce = true;
          S->Phase = TState::psAnnouncing;
        }
      }
      if (Announce && OnConnected) OnConnected();
      {
        std::lock_guard Guard(S->Lock);
        S->Phase = TState::psScanning;
      }
      S->Wake.notify_all();
      if (!Announce) throw std::runtime_error("timed out");  // reported by the watch
      Device->Scan();
      if (S->Claim()) {
        ImageData = std::move(Device->ImageData);
        EncodeMs = Device->EncodeMs;
        if (OnDone) OnDone(*this);
      }
    } catch (const std::exception& E) {
      if (S->Claim()) {
        if (!Connected) {
          if (OnConnectError) OnConnectError(E.what());
        } else {
          ErrorText = E.what();
          if (OnError) OnError(*this);
        }
      }
    }
    // The scanner is closed here, on this thread: a driver that hangs
    // while closing keeps nobody else.
    {
      std::lock_guard Guard(S->Lock);
      S->Device.reset();
    }
    Device.reset();
    std::lock_guard Guard(S->Lock);
    S->Finished = true;
    S->Wake.notify_all();
  });
  Watch = std::thread([this, S] {
    std::unique_lock Guard(S->Lock);
    const bool Ended = S->Wake.wait_for(Guard, S->Limit, [&] { return S->Finished || S->Stop; });
    if (Ended) return;
    S->Wake.wait(Guard, [&] { return S->Phase != TState::psAnnouncing; });
    if (!S->Claim()) return;
    const bool Connected = S->Phase == TState::psScanning;
    Guard.unlock();
    const std::string Text = "Could not start scan job. Timeout";
    if (Connected) {
      // A transfer that takes too long: reported as its failure.
      ErrorText = Text;
      if (OnError) OnError(*this);
    } else if (OnConnectError) {
      // Still connecting: no "Parsing OK" follows, the request ends.
      OnConnectError(Text);
    }
    S->Cancel();
  });
}

namespace {
std::atomic<int> Abandoned{0};
}  // namespace

int AbandonedScanThreads() { return Abandoned.load(); }

TScanJobHandlerThread::~TScanJobHandlerThread() {
  auto S = State;
  S->Claim();  // nothing is reported any more
  {
    std::lock_guard Guard(S->Lock);
    S->Stop = true;
  }
  S->Wake.notify_all();
  S->Cancel();
  if (Watch.joinable()) Watch.join();
  if (!Worker.joinable()) return;
  std::unique_lock Guard(S->Lock);
  if (S->Wake.wait_for(Guard, Grace, [&] { return S->Finished; })) {
    Guard.unlock();
    Worker.join();
    return;
  }
  Guard.unlock();
  ProcessLog().Error("A scan did not end after it was cancelled; its thread is left to the driver");
  ++Abandoned;
  Worker.detach();
}

TScanJobHandler::TScanJobHandler(SubscriberManager& Owner, TRequestType RequestType,
                                 const std::string& RequestID,
                                 const nlohmann::ordered_json& Request)
    : TSubscriber(Owner, RequestType, RequestID, Request), Data(Request) {}

TScanJobHandler::~TScanJobHandler() { Thread.reset(); }

void TScanJobHandler::Start() {
  std::unique_ptr<TScannerDevice> Device;
  try {
    const TClientScanJobParser Parser(Data);
    Device = std::make_unique<TScannerDevice>(Parser);
  } catch (const std::exception& E) {
    ReportError(E.what(), rpBoth);
    Finish();
    return;
  }
  TEventLog* Log = Services.EventLog != nullptr ? Services.EventLog : &ProcessLog();
  const auto Began = std::chrono::steady_clock::now();
  auto Elapsed = [Began] {
    return std::to_string(static_cast<long long>(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Began)
            .count()));
  };
  Thread = std::make_unique<TScanJobHandlerThread>(std::move(Device),
                                                   DeviceServicesOf(Services).ScanTimeout);
  Thread->OnConnected = [this, Log] {
    Log->Info("Scan job " + ID + " started");
    nlohmann::ordered_json Reply = {{"result", "Parsing OK. Starting scanning"}};
    SendMessage(Reply, false);
  };
  Thread->OnConnectError = [this](const std::string& Text) {
    ReportError(Text, rpBoth);
    Finish();
  };
  Thread->OnDone = [this, Log, Elapsed](TScanJobHandlerThread& T) {
    Log->Info("Scan job " + ID + " ended: " + std::to_string(T.ImageData.size()) + " bytes in " +
              Elapsed() + " ms (encoding " + std::to_string(static_cast<long long>(T.EncodeMs)) +
              " ms)");
    try {
      // The binary reply, then the last message; the handler is released
      // afterwards on the main thread, which joins this thread.
      SendBinary(T.ImageData, true);
    } catch (const std::exception& E) {
      ReportError(std::string("Could not retreive the scanned image: ") + E.what(), rpBoth);
    }
  };
  Thread->OnError = [this, Log, Elapsed](TScanJobHandlerThread& T) {
    Log->Info("Scan job " + ID + " failed after " + Elapsed() + " ms");
    // A failed transfer ends the request too: the page waits for nothing.
    ReportError(T.ErrorText, rpBoth);
    Finish();
  };
  Thread->Start();
}

}  // namespace zelvio
