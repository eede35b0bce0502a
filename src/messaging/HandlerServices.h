#pragma once
// What every request handler may use of the program, in one object filled by
// the program at start-up and handed to every dispatcher and handler. All of
// it is borrowed: the program owns the watchers, the scanner list source, the
// user interface, the event log and the main thread, and outlives every
// connection. A member left empty means the program has none (tests).
#include <functional>
#include <string>
#include <vector>

namespace zelvio {

class TEventLog;
class TMainThread;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TPrinterInfoSource;
class TPrintSpooler;
class TScannerList;
class TUserInterface;
class TWorkQueue;

struct THandlerServices {
  TPrintJobsWatcher* PrintJobsWatcher = nullptr;
  TPrintersWatcher* PrintersWatcher = nullptr;
  // Where printer lists and records come from (the print system).
  TPrinterInfoSource* PrinterInfo = nullptr;
  // The scanner list source.
  TScannerList* ScannersWatcher = nullptr;
  // Any thread. The serial ports the system lists.
  std::function<std::vector<std::string>()> SerialPorts;
  // The user interface; null means the process's (UserInterface()).
  TUserInterface* UserInterface = nullptr;
  // Receives an error entry for every error reply; null means the process's
  // log (ProcessLog()).
  TEventLog* EventLog = nullptr;
  // The main thread; null means the process's (MainThread()).
  TMainThread* MainThread = nullptr;
  // The print threads: one ordered queue per destination (a CUPS queue, a
  // port, a network printer), destinations side by side. Null: nothing can
  // be printed.
  TWorkQueue* PrintQueue = nullptr;
  // Where print jobs get their printer objects (the print system).
  TPrintSpooler* PrintSpooler = nullptr;
};

}  // namespace zelvio
