#include <syslog.h>

#include <atomic>
#include <mutex>

#include "core/EventLog.h"

namespace zelvio {

namespace {

class TSyslogEventLog : public TEventLog {
 public:
  ~TSyslogEventLog() override {
    if (Opened) closelog();
  }
  void Open() override {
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
    syslog(Priority, "%s", Text.c_str());
  }

 private:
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

std::unique_ptr<TEventLog> CreateSyslogEventLog() { return std::make_unique<TSyslogEventLog>(); }

TEventLog& ProcessLog() { return *Current.load(std::memory_order_acquire); }

void SetProcessLog(TEventLog* Log) {
  Current.store(Log != nullptr ? Log : &NullLog, std::memory_order_release);
}

}  // namespace zelvio
