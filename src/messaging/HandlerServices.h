#pragma once
// What every request handler may use of the program, in one object filled by
// the program at start-up and handed to every dispatcher and handler. All of
// it is borrowed: the program owns the watchers, the scanner list source, the
// user interface, the event log and the main thread, and outlives every
// connection. A member left empty means the program has none (tests).
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace zelvio {

class TEventLog;
class TMainThread;
class TScannerList;
class TUserInterface;
class TWorkQueue;

struct THandlerServices {
  // The services of the folders above messaging, which messaging hands on
  // without knowing them (the print job and printers watchers, the printer
  // information source and lists, the print spooler, the print budgets, the
  // devices' services): the program provides each under its own class and
  // a handler finds it by that class; null when the program has none (the
  // defaults then hold).
  template <class T>
  void Provide(std::type_identity_t<T>* Service) {
    Above[std::type_index(typeid(T))] = Service;
  }
  template <class T>
  T* Find() const {
    auto It = Above.find(std::type_index(typeid(T)));
    return It == Above.end() ? nullptr : static_cast<T*>(It->second);
  }

  // Any thread. Why a feature is turned off by the administrator's policy
  // (core/Policy.h names the features), asked for each request; empty while
  // it is on. Unset: every feature is on.
  std::function<std::string(const std::string& Feature)> FeatureOff;
  // The scanner list source.
  TScannerList* ScannersWatcher = nullptr;
  // Any thread. The serial ports the system lists.
  std::function<std::vector<std::string>()> SerialPorts;
  // The user interface; null means nobody to ask (the headless answers).
  TUserInterface* UserInterface = nullptr;
  // Receives an error entry for every error reply; null means the process's
  // log (ProcessLog()).
  TEventLog* EventLog = nullptr;
  // The main thread; null means no main loop (tests): nothing is handed
  // over, and a box that would wait for a person counts as closed.
  TMainThread* MainThread = nullptr;
  // The print threads: one ordered queue per destination (a CUPS queue, a
  // port, a network printer), destinations side by side. Null: nothing can
  // be printed.
  TWorkQueue* PrintQueue = nullptr;

 private:
  std::map<std::type_index, void*> Above;
};

}  // namespace zelvio
