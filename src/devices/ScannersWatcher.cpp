/*
 * Answers requests for scanner names in batches from one thread, started on first use.
 * GetScannerNamesAsync queues a callback and wakes Run, which discovers with Lock released, then
 * takes the whole queue and gives each callback the same names. Lock guards the queue, the stop
 * flag and the count.
 */
#include "devices/ScannersWatcher.h"

#include <future>

#include "core/EventLog.h"
#include "devices/SaneDevices.h"

namespace zelvio {

TScannersWatcher::TScannersWatcher(TDiscovery DiscoverFn)
    : Discover(DiscoverFn ? std::move(DiscoverFn) : TDiscovery(ListSaneDeviceNames)) {}

TScannersWatcher::~TScannersWatcher() {
  {
    std::lock_guard Guard(Lock);
    Stopping = true;
  }
  Wake.notify_all();
  if (Thread.joinable()) Thread.join();
}

void TScannersWatcher::GetScannerNamesAsync(TNamesDone Done) {
  {
    std::lock_guard Guard(Lock);
    if (Stopping) return;
    Waiting.push_back(std::move(Done));
    if (!Thread.joinable()) Thread = std::thread([this] { Run(); });
  }
  Wake.notify_one();
}

std::vector<std::string> TScannersWatcher::GetScannerNames() {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto Result = std::make_shared<std::promise<std::vector<std::string>>>();
  auto Future = Result->get_future();
  GetScannerNamesAsync(
      [Result](const std::vector<std::string>& Names) { Result->set_value(Names); });
  // Throws std::future_error if the callback is dropped unanswered, since its promise dies with
  // it.
  return Future.get();
}

size_t TScannersWatcher::DiscoveryCount() {
  std::lock_guard Guard(Lock);
  return Discoveries;
}

void TScannersWatcher::Run() {
  std::unique_lock Guard(Lock);
  for (;;) {
    Wake.wait(Guard, [this] { return Stopping || !Waiting.empty(); });
    if (Stopping) return;
    Guard.unlock();
    std::vector<std::string> Names;
    try {
      Names = Discover();
    } catch (const std::exception& E) {
      // Names stays empty, so a failed discovery answers callers with an empty list.
      ProcessLog().Warning(std::string("Listing scanners failed: ") + E.what());
    }
    Guard.lock();
    ++Discoveries;
    // Everyone who asked before the discovery ended gets its result.
    std::vector<TNamesDone> Answered;
    // Leaves Waiting empty, so a callback may queue a new request for the next round.
    Answered.swap(Waiting);
    Guard.unlock();
    for (auto& Done : Answered) {
      try {
        if (Done) Done(Names);
      } catch (const std::exception& E) {
        ProcessLog().Warning(std::string("Answering a scanner list failed: ") + E.what());
      }
    }
    Guard.lock();
  }
}

}  // namespace zelvio
