#pragma once
// The printers watcher: one thread for the process that follows the CUPS
// queues being added, changed (configuration or condition) and deleted
// through one event subscription, turns each change into a printer record
// and calls the subscribers whose event mask matches the change flags. It
// also keeps an observer (the printer lists) told of every queue as CUPS
// has it now: the queue's record is read again after each of its changes
// and after its jobs come and go (which changes its job count), once per
// read of events. Job events reach no subscriber.
//
// Threads: Start, Stop, Subscribe and Unsubscribe on the main thread;
// callbacks on the watcher thread, without the watcher's locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// What follows the queues as the printers watcher reads them (the printer
// lists). Called on the watcher thread, never with a lock of the watcher
// held, in the order things happened.
class TQueueObserver {
 public:
  virtual ~TQueueObserver() = default;
  // Every queue, in CUPS's order: after the subscription was made and after
  // events were lost.
  virtual void QueuesListed(const std::vector<TQueueInfo>& Queues) = 0;
  // A queue as it is now; Reconfigured: it was added or its configuration
  // changed (what it can do may differ).
  virtual void QueueChanged(const TQueueInfo& Queue, bool Reconfigured) = 0;
  virtual void QueueDeleted(const std::string& Name) = 0;
  // What the observer knows may be wrong from now on, until the next
  // QueuesListed (the server was lost).
  virtual void QueuesUnknown() = 0;
};

class TPrintersWatcher : public TSubscriptionThread {
 public:
  // Source: the printer events of every queue (and the job events that
  // change a queue's job count). Observer, when given, outlives the
  // watcher's thread. Start and Stop as the print job watcher's.
  TPrintersWatcher(std::unique_ptr<TPrintEventSource> Source, TEventLog& Log,
                   TWatcherTiming Timing = {}, TQueueObserver* Observer = nullptr);
  ~TPrintersWatcher() override;

  // A queue whose jobs come and go is read again for the lists at most
  // this often (its last change is always read).
  static constexpr std::chrono::milliseconds RereadInterval{250};

  // Adds the callback to the mask's list (masks keep the order first used).
  void Subscribe(uint32_t Mask, TPrinterChangeEvent Event);
  // Withdraws every callback of Owner; once this returns none of them runs
  // or is running (called from inside one of them, that call is the last).
  void Unsubscribe(const void* Owner);

 protected:
  void Connected(bool Reconnected, bool Lost) override;
  void PollFailed() override;
  void Received(const std::vector<TPrintEvent>& Events, bool Lost) override;
  bool WorkLeft() const override { return !Stale.empty(); }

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
  // The event record of a queue (read from CUPS when WithLookup), else one
  // with only its name.
  TExtendedInfoPrinter Record(const std::string& Name, bool WithLookup);
  // The queue as CUPS has it now, told to the observer; false when it is
  // gone or CUPS did not answer.
  bool Lookup(const std::string& Name, TQueueInfo& Info, bool Reconfigured);
  // Reads the queues marked Stale again, for the observer.
  void RefreshStale();
  static TCondition ConditionOf(int State, bool Accepting, const std::vector<std::string>& Reasons);

  std::mutex SubscriptionLock;
  std::vector<std::pair<uint32_t, std::vector<std::shared_ptr<TEntry>>>> Subscriptions;
  // Every subscribed entry by its owner, so that withdrawing an owner's
  // callbacks costs what it holds, not what everybody holds. Entries taken
  // out stay in Subscriptions, marked Removed, until they are the greater
  // part of it.
  std::unordered_multimap<const void*, std::shared_ptr<TEntry>> ByOwner;
  size_t RemovedEntries = 0;

  TQueueObserver* const Observer;

  // Watcher thread only.
  std::map<std::string, TCondition> Known;
  std::set<std::string> Stale;  // queues whose record may have changed
  // When each queue was last read: a queue whose jobs come and go is read
  // again at most every RereadInterval, not for every job.
  std::map<std::string, std::chrono::steady_clock::time_point> LastRead;
  bool ResyncPending = false;  // the observer missed something
};

// The record of a queue as a printer event carries it, taken from its
// complete record: name, driver, attribute bits, queued jobs, resolution
// and the state fields (status word, printer and extended status, detected
// error, offline, the printer's error text); the other fields stay empty.
TExtendedInfoPrinter PrinterEventRecord(const TExtendedInfoPrinter& Complete);

}  // namespace zelvio
