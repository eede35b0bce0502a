#pragma once
// The printers watcher: one thread for the process that follows the CUPS
// queues being added, changed (configuration or condition) and deleted
// through one event subscription, turns each change into a printer record
// and calls the subscribers whose event mask matches the change flags.
// Job events never reach it.
//
// Threads: Start, Stop, Subscribe and Unsubscribe on the main thread;
// callbacks on the watcher thread, without the watcher's locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/EventLog.h"
#include "printers/CallbackEntry.h"
#include "printers/KorTypes.h"
#include "printers/SubscriptionThread.h"

namespace zelvio {

// Change flags: a printer was added, changed, deleted.
enum : uint32_t { pcAddPrinter = 0x1, pcSetPrinter = 0x2, pcDeletePrinter = 0x4 };

// The masks of the three subscription requests.
constexpr uint32_t PrinterCreationMask = pcAddPrinter;
constexpr uint32_t PrinterModificationMask = ~(pcAddPrinter | pcDeletePrinter);
constexpr uint32_t PrinterDeletionMask = pcDeletePrinter;

// A callback bound to an object: the change flags, the printer (borrowed for
// the call) and a Boolean that is always false. Callbacks run without the
// watcher's locks; they must not wait for the main thread.
struct TPrinterChangeEvent {
  const void* Owner = nullptr;  // what Unsubscribe matches
  std::function<void(uint32_t Flags, const TExtendedInfoPrinter& Printer, bool)> Call;
};

class TPrintersWatcher : public TSubscriptionThread {
 public:
  // Source: the printer events of every queue. Start and Stop as the print
  // job watcher's.
  TPrintersWatcher(std::unique_ptr<TPrintEventSource> Source, TEventLog& Log,
                   TWatcherTiming Timing = {std::chrono::milliseconds(100),
                                            std::chrono::milliseconds(1000)});
  ~TPrintersWatcher() override;

  // Adds the callback to the mask's list (masks keep the order first used).
  void Subscribe(uint32_t Mask, TPrinterChangeEvent Event);
  // Withdraws every callback of Owner; once this returns none of them runs
  // or is running (called from inside one of them, that call is the last).
  void Unsubscribe(const void* Owner);

 protected:
  void Connected(bool Reconnected, bool Lost) override;
  void Received(const std::vector<TPrintEvent>& Events, bool Lost) override;

 private:
  using TEntry = TCallbackEntry<uint32_t, const TExtendedInfoPrinter&, bool>;

  // What tells a real change of a queue's condition from the coming and
  // going of its jobs.
  struct TCondition {
    bool Stopped = false;
    bool Accepting = true;
    std::vector<std::string> Reasons;
    bool operator==(const TCondition&) const = default;
  };

  void HandleEvent(const TPrintEvent& Event);
  void Resync(bool Announce);
  void Notify(uint32_t Flags, const TExtendedInfoPrinter& Record);
  TExtendedInfoPrinter Record(const std::string& Name, bool Lookup);
  static TCondition ConditionOf(int State, bool Accepting, const std::vector<std::string>& Reasons);

  std::mutex SubscriptionLock;
  std::vector<std::pair<uint32_t, std::vector<std::shared_ptr<TEntry>>>> Subscriptions;
  // Every subscribed entry by its owner, so that withdrawing an owner's
  // callbacks costs what it holds, not what everybody holds. Entries taken
  // out stay in Subscriptions, marked Removed, until they are the greater
  // part of it.
  std::unordered_multimap<const void*, std::shared_ptr<TEntry>> ByOwner;
  size_t RemovedEntries = 0;

  // Watcher thread only.
  std::map<std::string, TCondition> Known;
};

// The record of a queue as a printer event carries it, taken from its
// complete record: name, driver, attribute bits, queued jobs and
// resolution; the other fields stay empty.
TExtendedInfoPrinter PrinterEventRecord(const TExtendedInfoPrinter& Complete);

}  // namespace zelvio
