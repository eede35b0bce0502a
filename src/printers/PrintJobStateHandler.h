#pragma once
// "print_job_state": the state of one spooler job of this service's user,
// read by a page that lost the connection while its job was printing and
// follows it again by the job's spooler id. Data: {"printer_name": queue,
// "job_id": number}. The reply is the status object of the job statuses
// (the newest the print job watcher has, or what the print system answers
// for a job it has not seen, which the watcher does not remember), then the
// last message. A job of another queue or user, or one the print system
// does not know, gets an error reply naming the job and the queue. It counts
// among the page's list requests in progress.
//
// Threads: constructed and started on the main thread; the handler's own
// thread waits for the watcher's answer and replies; the destructor (main
// thread) joins it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "messaging/HandlerRegistry.h"
#include "messaging/Subscriber.h"
#include "printers/PrintJobStatus.h"
#include "printers/PrintSources.h"

namespace zelvio {

class TPrintJobsWatcher;

class TPrintJobStateHandler : public TSubscriber {
 public:
  // Main thread.
  TPrintJobStateHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                        const nlohmann::ordered_json& Data);
  ~TPrintJobStateHandler() override;

  // Main thread. Checks the data and asks the watcher for the job.
  void Start() override;

  // How long the print system may take to tell of a job the watcher has
  // not seen.
  static constexpr std::chrono::milliseconds AnswerTimeout{5000};

  // The error text of a job that is not this user's job on that queue.
  static std::string NotFoundText(uint32_t JobId, const std::string& Printer);

 private:
  // The handler's thread: waits for the job's newest status and answers.
  void Answer();

  std::string Printer;
  uint32_t JobId = 0;
  std::string UserName;  // the user the print system knows this service by
  std::string DataError;
  TPrintJobsWatcher* Watcher = nullptr;

  // What the watcher's answer fills; shared with it, since it may come
  // after the handler has gone.
  struct TAnswer {
    std::mutex Lock;
    std::condition_variable Changed;
    std::optional<TLookup> Result;
    TPrintJobStatus Status;
    bool Stopping = false;
  };
  std::shared_ptr<TAnswer> Shared = std::make_shared<TAnswer>();
  std::thread Thread;
};

// Routes "print_job_state" to TPrintJobStateHandler.
void RegisterPrintJobStateHandler(THandlerRegistry& Registry);

}  // namespace zelvio
