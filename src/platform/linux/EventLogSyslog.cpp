/*
 * Sends log entries to syslog, echoes them to standard error on request, and keeps the
 * process-wide log. ProcessLog works before SetProcessLog is called, because the pointer starts at
 * a log that drops its entries. The pointer only borrows: a log must be replaced there, with null
 * if need be, before it is destroyed.
 */
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/EventLog.h"

namespace zelvio {

namespace {

class TSyslogEventLog : public TEventLog {
 public:
  explicit TSyslogEventLog(bool Echo) : Echo(Echo) {}
  ~TSyslogEventLog() override {
    if (Opened) closelog();
  }
  void Open() override {
    // Write calls this too, so an explicit Open is optional and threads racing here open syslog
    // once.
    std::call_once(OpenOnce, [this] {
      openlog("zelvio", LOG_PID, LOG_USER);
      Opened = true;
    });
  }
  void Write(TEventType Type, const std::string& Text) override {
    Open();
    const int Priority = Type == TEventType::etError     ? LOG_ERR
                         : Type == TEventType::etWarning ? LOG_WARNING
                                                         : LOG_INFO;
    // The text is passed as an argument, so a percent sign in it is not read as a format.
    syslog(Priority, "%s", Text.c_str());
    if (Echo) {
      const char* Level = Type == TEventType::etError     ? "error"
                          : Type == TEventType::etWarning ? "warning"
                                                          : "info";
      char Stamp[32];
      const std::time_t Now = std::time(nullptr);
      std::tm Local{};
      localtime_r(&Now, &Local);
      std::strftime(Stamp, sizeof(Stamp), "%Y-%m-%d %H:%M:%S", &Local);
      // One write per entry, so that lines of several threads never mix.
      std::fprintf(stderr, "%s zelvio %s: %s\n", Stamp, Level, Text.c_str());
    }
  }

 private:
  const bool Echo;
  std::once_flag OpenOnce;
  bool Opened = false;
};

class TNullEventLog : public TEventLog {
 public:
  void Write(TEventType, const std::string&) override {}
};

TNullEventLog NullLog;
std::atomic<TEventLog*> Current{&NullLog};

}  // namespace

std::unique_ptr<TEventLog> CreateSyslogEventLog(bool AlsoStandardError) {
  return std::make_unique<TSyslogEventLog>(AlsoStandardError);
}

bool LogToStandardError(bool Debug) {
  struct stat Socket {};
  // Without a socket at /dev/log no syslog daemon is listening there, so standard error has to
  // carry the entries.
  return Debug || isatty(STDERR_FILENO) == 1 || ::stat("/dev/log", &Socket) != 0 ||
         !S_ISSOCK(Socket.st_mode);
}

TEventLog& ProcessLog() { return *Current.load(std::memory_order_acquire); }

void SetProcessLog(TEventLog* Log) {
  // Release pairs with the acquire in ProcessLog: a thread that gets the new pointer also sees the
  // finished object.
  Current.store(Log != nullptr ? Log : &NullLog, std::memory_order_release);
}

}  // namespace zelvio
