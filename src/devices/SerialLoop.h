#pragma once
// The one thread that drives every serial session's port: it opens the
// ports (trying again every 100 ms until each one's open time-out, a timer
// rather than a sleeping thread), reads what the devices send and writes
// what the pages queued, waiting on all ports at once through the
// platform's poller. A session costs no thread of its own, and ending many
// sessions is quick: nothing is joined but the loop at the very end.
//
// Threads: Add, Remove, Write and ResumeReading from any thread (the main
// thread in the program). The events run on the loop thread, never two at
// once for one channel and never after Remove has returned; they must not
// wait for anything (they hand work to the main thread and return).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/PortPoller.h"
#include "devices/SerialPort.h"

namespace zelvio {

// Past this many bytes without the end marker, received data is forwarded
// as it stands; also the most one read hands over.
constexpr size_t SerialRxLimit = 64 * 1024;

class TSerialLoop {
 public:
  using TId = uint64_t;

  struct TEvents {
    // The port is open; reading starts.
    std::function<void()> OnOpened;
    // The port will not open. Refused: the path may not be opened at all
    // (Reason says why), tried once; otherwise the open time-out passed,
    // Reason and Code are those of the last attempt (ENOENT: the device
    // never appeared).
    std::function<void(bool Refused, const std::string& Reason, int Code)> OnOpenFailed;
    // Bytes the device sent. The channel reads no more until ResumeReading.
    std::function<void(std::string Bytes)> OnData;
    // Writing failed at the device; what was still queued is dropped.
    std::function<void(const std::string& Reason)> OnWriteFailed;
  };

  // Poller: the platform's when null. Starts the loop thread.
  explicit TSerialLoop(std::unique_ptr<TPortPoller> Poller = nullptr);
  // Stops and joins the loop thread. Channels still there are dropped
  // (their ports untouched).
  ~TSerialLoop();
  TSerialLoop(const TSerialLoop&) = delete;
  TSerialLoop& operator=(const TSerialLoop&) = delete;

  // Starts opening Port (borrowed until Remove) at Path with Settings; the
  // first attempt is made at once.
  TId Add(TSerialPort& Port, std::string Path, TSerialSettings Settings,
          std::chrono::milliseconds OpenTimeout, TEvents Events);
  // After it returns the loop no longer touches the port and no event of
  // the channel runs; the caller may close the port. Waits at most for one
  // operation on the port that is under way.
  void Remove(TId Id);
  // Queues Bytes for the device. Refused (false) when bytes are already
  // waiting and Bytes would take them past Limit: a device that does not
  // take data cannot make the queue grow without bound. Waiting: the bytes
  // queued before this call.
  bool Write(TId Id, std::string Bytes, size_t Limit, size_t* Waiting = nullptr);
  // The last OnData has been handled: read on.
  void ResumeReading(TId Id);

  size_t Channels() const;

 private:
  struct TChannel;
  void Run();
  // Loop thread, Lock held on entry and on return (released meanwhile).
  void TryOpen(std::unique_lock<std::mutex>& Guard, TChannel& C);
  void ReadFrom(std::unique_lock<std::mutex>& Guard, TChannel& C, bool Failed);
  void WriteTo(std::unique_lock<std::mutex>& Guard, TChannel& C, bool Failed);
  void Release(TChannel& C);

  std::unique_ptr<TPortPoller> Poller;
  mutable std::mutex Lock;
  std::condition_variable Idle;                    // a channel's operation ended
  std::map<TId, std::shared_ptr<TChannel>> Table;  // under Lock
  TId NextId = 1;                                  // under Lock
  bool Stop = false;                               // under Lock
  std::string Buffer;                              // loop thread
  std::thread Thread;
};

}  // namespace zelvio
