#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// The watchers' event source on CUPS: one pull ("ippget") subscription on
// the whole server, read with Get-Notifications, and the job and printer
// look-ups the watchers use to fill in what an event does not carry or to
// recover events that CUPS dropped. Plain data in and out: no libcups type
// leaves this pair of files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printers/PrintSources.h"

typedef struct _ipp_s ipp_t;    // NOLINT(bugprone-reserved-identifier)
typedef struct _http_s http_t;  // NOLINT(bugprone-reserved-identifier)

namespace zelvio {

// One subscription and the connection it is read on. Used by one watcher
// thread, except Interrupt (any thread) and Cancel (after that thread ended).
class TCupsSubscription : public TPrintEventSource {
 public:
  // Events: the notify-events keywords to subscribe to; a request gives up
  // after AnswerTimeout without an answer.
  // RecipientUri, when given ("dbus://"), makes CUPS push the events there
  // instead of keeping them for Poll.
  explicit TCupsSubscription(std::vector<std::string> Events,
                             std::chrono::milliseconds AnswerTimeout = std::chrono::seconds(10),
                             std::string RecipientUri = "");
  ~TCupsSubscription() override;
  TCupsSubscription(const TCupsSubscription&) = delete;
  TCupsSubscription& operator=(const TCupsSubscription&) = delete;

  bool Open(std::string& Error, bool& Lost) override;
  bool Poll(std::vector<TPrintEvent>& Events, bool& Lost, std::string& Error) override;
  void Disconnect() override;
  void Interrupt() override;
  // On a connection of its own with a short time-out.
  void Cancel() override;
  int SubscriptionId() const { return Id; }
  // Renews the subscription's lease when it is due (a pushed subscription
  // is never polled); false when the server did not answer.
  bool KeepAlive();
  // Subscriptions of ours whose cancellation got no answer yet.
  const std::vector<int>& UncancelledIds() const { return Uncancelled; }

  TLookup GetJob(uint32_t JobId, TJobInfo& Info) override;
  TLookup GetPrinter(const std::string& Name, TQueueInfo& Info) override;
  bool GetPrinters(std::vector<TQueueInfo>& Printers) override;
  bool GetJobNames(std::map<uint32_t, std::string>& Jobs) override;

 private:
  struct THttp;
  bool Create(std::string& Error);
  bool Renew();
  // Cancels Old on the server; false when the server did not answer.
  bool CancelOnServer(http_t* Connection, int Old);
  // Cancels the subscriptions left behind by earlier failed cancellations.
  void CancelUncancelled(http_t* Connection);
  // The queues of a printer response, with the user's default destination.
  std::vector<TQueueInfo> Queues(ipp_t* Response);
  std::vector<std::string> Events;
  std::string Recipient;
  std::mutex HttpLock;  // guards Http for Interrupt
  std::unique_ptr<THttp> Http;
  std::atomic<bool> Interrupted{false};
  int Id = 0;
  std::vector<int> Uncancelled;
  int AnswerTimeoutMs;
  int NextSequence = 1;
  std::chrono::steady_clock::time_point Renewed;
  // The printers' default papers as last read, and when: a job that names
  // no paper shows its printer's, read again after DefaultPaperLife.
  struct TDefaultPaper {
    std::string Paper;
    std::chrono::steady_clock::time_point Read;
  };
  std::map<std::string, TDefaultPaper> DefaultPapers;
};

// The sources of the two watchers: every job event, every printer event.
std::unique_ptr<TPrintEventSource> NewCupsJobEventSource();
std::unique_ptr<TPrintEventSource> NewCupsPrinterEventSource();

}  // namespace zelvio
