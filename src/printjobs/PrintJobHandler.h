#pragma once
// The handlers of print job packages ("cpj") and job groups ("cpjg").
//
// On the main thread the handler parses the package (its header, printer
// description and file list: quick) and, in Start, answers "Parsing OK.
// Starting printing" or the parse error. The files are then extracted and
// printed on the print thread (Services.PrintQueue), one job after another
// in the order the packages arrived; each spooler job is followed through
// the print job watcher until it ends, and the request ends with "ClientPrintJob
// done" (or "ClientPrintJobGroup done") once the file loop is over and
// every watched job has ended.
//
// A page that goes away does not stop printing what it sent; it stops the
// reports. The handler keeps the connection's message file while the print
// thread still reads it.
#include <memory>
#include <string>

#include "messaging/HandlerRegistry.h"
#include "messaging/Subscriber.h"
#include "printjobs/ClientPrintJobGroupParser.h"
#include "printjobs/ClientPrintJobParser.h"
#include "printjobs/KeptPayload.h"
#include "printjobs/PrintJobRun.h"

namespace zelvio {

class TPrintJobHandler : public TSubscriber {
 public:
  TPrintJobHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                   TStream& Payload);
  ~TPrintJobHandler() override;
  void Start() override;

 private:
  std::shared_ptr<TKeptPayload> Payload;
  std::shared_ptr<TClientPrintJobParser> Parser;
  std::string ParseError;
  std::shared_ptr<TPrintJobRun> Run;
};

class TPrintJobGroupHandler : public TSubscriber {
 public:
  TPrintJobGroupHandler(SubscriberManager& Manager, TRequestType RequestType, const std::string& ID,
                        TStream& Payload);
  ~TPrintJobGroupHandler() override;
  void Start() override;

 private:
  std::shared_ptr<TKeptPayload> Payload;
  std::shared_ptr<TClientPrintJobGroupParser> GroupParser;
  std::string ParseError;
  std::shared_ptr<TPrintJobRun> Run;
};

// Routes "cpj" and "cpjg" packages to the two handlers.
void RegisterPrintJobHandlers(THandlerRegistry& Registry);

}  // namespace zelvio
