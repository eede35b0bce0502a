#pragma once
// The printer lists the list requests answer: "printers_list" and
// "printers_complete_list" at levels 0 and 1. They are kept as CUPS has
// them by the printers watcher, which tells this object of every queue
// added, changed (configuration or condition) and deleted; a request first
// has the watcher read the events up to its arrival (Sync), so that a queue
// added just before is listed, and then answers from memory. Only what
// changed is asked of CUPS: the queue's record after each of its events,
// and the capabilities of the basic list (papers, trays, resolution,
// duplex) of a queue not read since its configuration last changed: first
// of all such queues in one request (TPrinterInfoSource::CapabilitiesAtOnce),
// then by selecting each queue that request could not tell.
//
// Requests run on a small pool of worker threads owned here (Workers, 3 by
// default), so that any number of pages asking at once costs no more
// threads and no more CUPS connections than the pool has. Once the queues
// are listed, the capabilities are read in the background on the pool. While the
// watcher is not following CUPS (no subscription yet, the server lost), a
// request reads the lists from CUPS itself, as the watcher would.
//
// Threads: Request and Withdraw on any thread (Withdraw not on a worker);
// the TQueueObserver calls on the printers watcher's thread; Stop and the
// destructor on the owner's thread. Done callbacks run on a worker without
// any lock of this object held.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers/PrintSources.h"
#include "printers/PrintersWatcher.h"

namespace zelvio {

enum class TListKind { lkNames, lkBasic, lkComplete };

// The answer to a list request: the "result" array, or the error text.
struct TListAnswer {
  nlohmann::ordered_json Result;
  std::optional<std::string> Error;
};

class TPrinterLists : public TQueueObserver {
 public:
  using TDone = std::function<void(TListAnswer Answer)>;

  explicit TPrinterLists(TPrinterInfoSource& Source, unsigned Workers = 3);
  ~TPrinterLists() override;
  TPrinterLists(const TPrinterLists&) = delete;
  TPrinterLists& operator=(const TPrinterLists&) = delete;

  // Owner's thread, before the watcher starts: the watcher that keeps the
  // lists (none: every request reads CUPS).
  void Follow(TPrintersWatcher* Watcher);

  // Queues one request; Done gets its answer on a worker. The ticket names
  // it for Withdraw (never 0).
  uint64_t Request(TListKind Kind, TRequestLimits Limits, TDone Done);
  // Drops a request not started yet (its Done is never called), or waits
  // until Done of a running one has returned.
  void Withdraw(uint64_t Ticket);
  // The answer on the calling thread (tests, benchmarks).
  TListAnswer AnswerNow(TListKind Kind, const TRequestLimits& Limits);

  // Drops the queued requests and joins the workers; later requests are
  // dropped at once. Idempotent.
  void Stop();

  // True while the lists follow the watcher (tests).
  bool Following();

  // TQueueObserver (the printers watcher's thread).
  void QueuesListed(const std::vector<TQueueInfo>& Queues) override;
  void QueueChanged(const TQueueInfo& Queue, bool Reconfigured) override;
  void QueueDeleted(const std::string& Name) override;
  void QueuesUnknown() override;

 private:
  // CUPS's order of queue names: ASCII letters without regard to case.
  struct TNameLess {
    bool operator()(const std::string& A, const std::string& B) const;
  };
  struct TEntry {
    std::shared_ptr<const TQueueInfo> Queue;
    std::shared_ptr<const TPrinterCapabilities> Capabilities;
    uint64_t Version = 0;  // a new one when what the queue can do may differ
  };
  struct TItem {
    uint64_t Ticket = 0;  // 0: the pool's own work
    std::function<void()> Work;
  };
  // One read of the capabilities that some queues lack, shared by every
  // worker that needs them (each takes the next queue until none is left).
  struct TLoad;

  void Run();
  void Queue(TItem Item, bool First);
  TListAnswer Answer(TListKind Kind, const TRequestLimits& Limits);
  TListAnswer FromMemory(TListKind Kind, const TRequestLimits& Limits);
  TListAnswer FromServer(TListKind Kind, const TRequestLimits& Limits);
  // Reads what the listed queues lack; raises the first failure of a queue
  // that is still listed.
  void LoadCapabilities();
  // The entries from a new listing of the queues (Lock held).
  void Replace(const std::vector<TQueueInfo>& Queues);
  void Take(const std::shared_ptr<TLoad>& Load);

  TPrinterInfoSource& Source;
  TPrintersWatcher* Watcher = nullptr;

  std::mutex Lock;
  std::condition_variable Changed;  // a new item, an item done, a load done
  std::deque<TItem> Items;
  std::set<uint64_t> Running;
  uint64_t LastTicket = 0;
  std::atomic<bool> Stopping{false};
  std::vector<std::thread> Threads;
  const unsigned WorkerCount;

  // The queues as CUPS has them (guarded by Lock); Known is false while
  // they may be wrong.
  bool Known = false;
  std::map<std::string, TEntry, TNameLess> Entries;
  uint64_t NextVersion = 1;
  std::shared_ptr<TLoad> Load;
  bool Gathering = false;  // a worker asks for every unread queue at once
};

}  // namespace zelvio
