/*
 * Answers the watcher's calls from one TScript that the test keeps and changes while the watcher
 * runs. Events go in through Push and come out at the next successful Poll. The look-ups read Jobs
 * and Queues and not the events, so a test that announces a job or queue must also put it in the
 * map if it is to be found. While Reachable is false, Open, Poll and the look-ups fail, and what
 * is scripted stays for later.
 */
#pragma once
// A scripted event source: it stands in for the CUPS server in the watcher
// tests that need no cupsd. The test queues events and sets the jobs and
// queues the look-ups answer; the server can be made unreachable.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "printers/PrintSources.h"

namespace zelvio::test {

class TScriptedEventSource : public TPrintEventSource {
 public:
  struct TScript {
    // Guards the fields below. SetJob and Push take it themselves, so they must not be called with
    // it held.
    std::mutex Lock;
    bool Reachable = true;
    int Opens = 0;
    int Polls = 0;
    int Sequence = 0;
    std::vector<TPrintEvent> Pending;
    std::map<uint32_t, TJobInfo> Jobs;
    std::map<std::string, TQueueInfo> Queues;

    // The job as the server has it from now on.
    void SetJob(uint32_t Id, int State, const std::string& Name) {
      std::lock_guard Guard(Lock);
      TJobInfo& J = Jobs[Id];
      J = TJobInfo{};
      J.Id = Id;
      J.State = State;
      J.Name = Name;
    }
    void Push(TPrintEvent E) {
      std::lock_guard Guard(Lock);
      // Numbers run on across outages and replace whatever the caller put in: the first event gets
      // 1, the next 2.
      E.Sequence = ++Sequence;
      Pending.push_back(std::move(E));
    }
  };

  // Keeps a reference, so the script must outlive the source and the watcher that owns it.
  explicit TScriptedEventSource(TScript& S) : Script(S) {}

  bool Open(std::string& Error, bool& Lost) override {
    std::lock_guard Guard(Script.Lock);
    Lost = false;
    if (!Script.Reachable) {
      Error = "cannot connect to the scripted server";
      return false;
    }
    ++Script.Opens;
    return true;
  }
  bool Poll(std::vector<TPrintEvent>& Events, bool& Lost, std::string& Error) override {
    std::lock_guard Guard(Script.Lock);
    ++Script.Polls;
    Lost = false;
    if (!Script.Reachable) {
      Error = "lost the scripted server";
      return false;
    }
    // The swap leaves the caller's old contents in Pending; without the clear, the next Poll would
    // hand them out as new events.
    Events.swap(Script.Pending);
    Script.Pending.clear();
    return true;
  }
  void Disconnect() override {}
  void Interrupt() override {}
  void Cancel() override {}
  TLookup GetJob(uint32_t JobId, TJobInfo& Info) override {
    std::lock_guard Guard(Script.Lock);
    if (!Script.Reachable) return TLookup::lkFailed;
    auto Found = Script.Jobs.find(JobId);
    if (Found == Script.Jobs.end()) return TLookup::lkNotFound;
    // Info is written only when the job is found. lkFailed says that the server could not be
    // asked, not that the job is gone.
    Info = Found->second;
    return TLookup::lkFound;
  }
  TLookup GetPrinter(const std::string& Name, TQueueInfo& Info) override {
    std::lock_guard Guard(Script.Lock);
    if (!Script.Reachable) return TLookup::lkFailed;
    auto Found = Script.Queues.find(Name);
    if (Found == Script.Queues.end()) return TLookup::lkNotFound;
    Info = Found->second;
    return TLookup::lkFound;
  }
  bool GetPrinters(std::vector<TQueueInfo>& Printers) override {
    std::lock_guard Guard(Script.Lock);
    if (!Script.Reachable) return false;
    Printers.clear();
    for (const auto& [Name, Q] : Script.Queues) Printers.push_back(Q);
    return true;
  }
  bool GetJobNames(std::map<uint32_t, std::string>& Jobs) override {
    std::lock_guard Guard(Script.Lock);
    if (!Script.Reachable) return false;
    Jobs.clear();
    for (const auto& [Id, J] : Script.Jobs) Jobs[Id] = J.Name;
    return true;
  }

 private:
  TScript& Script;
};

// A job event of the script.
inline TPrintEvent JobEvent(uint32_t Id, const std::string& Event, int State,
                            const std::string& Name = "doc") {
  TPrintEvent E;
  E.Event = Event;
  E.JobId = Id;
  E.JobState = State;
  E.JobName = Name;
  E.PrinterName = "Q";
  return E;
}

// A printer event of the script.
inline TPrintEvent PrinterEvent(const std::string& Name, const std::string& Event) {
  TPrintEvent E;
  E.Event = Event;
  E.PrinterName = Name;
  E.PrinterState = 3;
  return E;
}

inline TQueueInfo Queue(const std::string& Name) {
  TQueueInfo Q;
  Q.Record.Name = Name;
  Q.Record.DriverName = "Scripted";
  Q.State = 3;
  return Q;
}

}  // namespace zelvio::test
