#pragma once
// The printers watcher: one thread for the process that follows the CUPS
// queues being added, changed (configuration or condition) and deleted
// through one event subscription, turns each change into a printer record
// and calls the subscribers whose event mask matches the change flags.
// Job events never reach it.
//
// Threads: Start, Stop, Subscribe and Unsubscribe on the main thread;
// callbacks on the watcher thread, under SubscriptionLock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/EventLog.h"
#include "printers/KorTypes.h"
#include "printers/PrintJobsWatcher.h"

namespace zelvio {

class TCupsSubscription;
struct TCupsEvent;
struct TCupsPrinterInfo;

// Change flags: a printer was added, changed, deleted.
enum : uint32_t { pcAddPrinter = 0x1, pcSetPrinter = 0x2, pcDeletePrinter = 0x4 };

// The masks of the three subscription requests.
constexpr uint32_t PrinterCreationMask = pcAddPrinter;
constexpr uint32_t PrinterModificationMask = ~(pcAddPrinter | pcDeletePrinter);
constexpr uint32_t PrinterDeletionMask = pcDeletePrinter;

// A callback bound to an object: the change flags, the printer (borrowed for
// the call) and a Boolean that is always false. Callbacks run with
// SubscriptionLock held and must not call back into the watcher.
struct TPrinterChangeEvent {
  const void* Owner = nullptr;  // what Unsubscribe matches
  std::function<void(uint32_t Flags, const TExtendedInfoPrinter& Printer, bool)> Call;
};

class TPrintersWatcher {
 public:
  explicit TPrintersWatcher(TEventLog& Log,
                            TWatcherTiming Timing = {std::chrono::milliseconds(100),
                                                     std::chrono::milliseconds(1000)});
  ~TPrintersWatcher();
  TPrintersWatcher(const TPrintersWatcher&) = delete;
  TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

  // As the print job watcher: never blocks; retries in the background.
  void Start();
  // Wakes the thread, joins it and cancels the subscription at once.
  void Stop();
  bool Subscribed() const { return Connected.load(); }

  // Adds the callback to the mask's list (masks keep the order first used).
  void Subscribe(uint32_t Mask, TPrinterChangeEvent Event);
  // Withdraws every callback of Owner; none of them runs after this returns.
  void Unsubscribe(const void* Owner);

 private:
  // What tells a real change of a queue's condition from the coming and
  // going of its jobs.
  struct TCondition {
    bool Stopped = false;
    bool Accepting = true;
    std::vector<std::string> Reasons;
    bool operator==(const TCondition&) const = default;
  };

  void Execute();
  void Wait(std::chrono::milliseconds Time);
  void HandleEvent(const TCupsEvent& Event);
  void Resync(bool Announce);
  void Notify(uint32_t Flags, const TExtendedInfoPrinter& Record);
  TExtendedInfoPrinter Record(const std::string& Name, bool Lookup);
  static TCondition ConditionOf(int State, bool Accepting, const std::vector<std::string>& Reasons);

  TEventLog& Log;
  TWatcherTiming Timing;

  std::mutex SubscriptionLock;
  std::vector<std::pair<uint32_t, std::vector<TPrinterChangeEvent>>> Subscriptions;

  // Watcher thread only.
  std::map<std::string, TCondition> Known;
  std::unique_ptr<TCupsSubscription> Subscription;

  std::thread Thread;
  std::mutex WaitLock;
  std::condition_variable Wake;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Connected{false};
};

// The record of a queue as a printer event carries it: name, driver,
// attribute bits, queued jobs and resolution; the other fields stay empty.
TExtendedInfoPrinter PrinterEventRecord(const TCupsPrinterInfo& Info);

}  // namespace zelvio
