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
  // information source): the program provides each under its own class and
  // a handler finds it by that class; null when the program has none.
  template <class T>
  void Provide(std::type_identity_t<T>* Service) {
    Above[std::type_index(typeid(T))] = Service;
  }
  template <class T>
  T* Find() const {
    auto It = Above.find(std::type_index(typeid(T)));
    return It == Above.end() ? nullptr : static_cast<T*>(It->second);
  }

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
  // The print thread: it runs print jobs one after another and owns the
  // printer object. Null: nothing can be printed.
  TWorkQueue* PrintQueue = nullptr;

 private:
  std::map<std::type_index, void*> Above;
};

}  // namespace zelvio
