#pragma once
// The handlers of print job packages ("cpj") and job groups ("cpjg").
//
// On the main thread the handler parses the package (its header, printer
// description and file list: quick) and, in Start, answers "Parsing OK.
// Starting printing" or the parse error. The files are then extracted and
// printed on a print thread of the job's destination (Services.PrintQueue,
// one ordered queue per CUPS queue, port or network printer; TJobSequence),
// in the order the packages for that destination arrived; each spooler job
// is followed through the print job watcher until it ends, and the request
// ends with "ClientPrintJob done" (or "ClientPrintJobGroup done") once the
// file loop is over and every watched job has ended (at once when nothing
// is left to watch: ports, network printers, failed jobs).
//
// A page that goes away does not stop printing what it sent; it stops the
// reports. The handler keeps the connection's message file while the print
// thread still reads it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "messaging/HandlerRegistry.h"
#include "messaging/Subscriber.h"
#include "printjobs/ClientPrintJobGroupParser.h"
#include "printjobs/ClientPrintJobParser.h"
#include "printjobs/KeptPayload.h"
#include "printjobs/PrintJobRun.h"

namespace zelvio {

// What both handlers share: the kept payload, the parse, the answer and the
// hand-over to the print threads.
class TPackageHandler : public TSubscriber {
 public:
  ~TPackageHandler() override;
  void Start() override;
  // What the request's work shares (the page's cancel reaches it here).
  const std::shared_ptr<TPrintJobRun>& JobRun() const { return Run; }

 protected:
  // Main thread. Keeps the payload.
  TPackageHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                  TStream& Payload, bool Group);
  // Main thread, from the derived constructor: reads the kept payload; a
  // failure is answered in Start.
  void Parse(const std::function<void(TStream& Kept)>& Reader);
  // The jobs of the request: how many, and job K (it must hold what it
  // uses: the handler may be released first).
  virtual int JobCount() const = 0;
  virtual std::function<std::shared_ptr<TClientPrintJobParser>(int K)> JobGetter() = 0;

  std::shared_ptr<TKeptPayload> Payload;
  std::shared_ptr<TPrintJobRun> Run;
  const bool IsGroup;

 private:
  std::string ParseError;
};

class TPrintJobHandler : public TPackageHandler {
 public:
  TPrintJobHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                   TStream& Payload);

 private:
  int JobCount() const override { return 1; }
  std::function<std::shared_ptr<TClientPrintJobParser>(int K)> JobGetter() override;
  std::shared_ptr<TClientPrintJobParser> Parser;
};

class TPrintJobGroupHandler : public TPackageHandler {
 public:
  TPrintJobGroupHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                        TStream& Payload);

 private:
  int JobCount() const override { return GroupParser->Count(); }
  std::function<std::shared_ptr<TClientPrintJobParser>(int K)> JobGetter() override;
  std::shared_ptr<TClientPrintJobGroupParser> GroupParser;
};

// Routes "cpj" and "cpjg" packages to the two handlers.
void RegisterPrintJobHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
