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

struct TDeviceServices;
class TEventLog;
class TMainThread;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TPrinterInfoSource;
class TPrinterLists;
class TPrintSpooler;
class TScannerList;
class TUserInterface;
class TWorkQueue;
struct TPrintLimits;

struct THandlerServices {
  // Any thread. Why a feature is turned off by the administrator's policy
  // (core/Policy.h names the features), asked for each request; empty while
  // it is on. Unset: every feature is on.
  std::function<std::string(const std::string& Feature)> FeatureOff;
  TPrintJobsWatcher* PrintJobsWatcher = nullptr;
  TPrintersWatcher* PrintersWatcher = nullptr;
  // Where printer lists and records come from (the print system).
  TPrinterInfoSource* PrinterInfo = nullptr;
  // The printer lists and the pool of workers that answers list requests.
  TPrinterLists* PrinterLists = nullptr;
  // The scanner list source.
  TScannerList* ScannersWatcher = nullptr;
  // Any thread. The serial ports the system lists.
  std::function<std::vector<std::string>()> SerialPorts;
  // The serial loop, the device paths allowed besides hardware and the
  // devices' limits; null means the defaults (hardware only).
  TDeviceServices* Devices = nullptr;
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
  // The budgets of print jobs, read from the settings at start; null means
  // the defaults.
  const TPrintLimits* PrintLimits = nullptr;
  // Where print jobs get their printer objects (the print system).
  TPrintSpooler* PrintSpooler = nullptr;
};

}  // namespace zelvio
