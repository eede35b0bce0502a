#pragma once
// The service's event log. The program writes to the system log (syslog,
// collected by the journal); tests give a recording log.
// Declared here, defined in the platform layer (platform/linux/EventLogSyslog.cpp).
#include <memory>
#include <string>

namespace zelvio {

enum class TEventType { etInfo, etWarning, etError };

class TEventLog {
 public:
  virtual ~TEventLog() = default;
  // Any thread.
  virtual void Write(TEventType Type, const std::string& Text) = 0;
  // Opens the log ahead of its first entry (the "debug" option).
  virtual void Open() {}

  void Info(const std::string& Text) { Write(TEventType::etInfo, Text); }
  void Warning(const std::string& Text) { Write(TEventType::etWarning, Text); }
  void Error(const std::string& Text) { Write(TEventType::etError, Text); }
};

// The system log under the identity "zelvio"; opened by Open() or by its
// first entry. With AlsoStandardError every entry is written to standard
// error as well, one line each.
std::unique_ptr<TEventLog> CreateSyslogEventLog(bool AlsoStandardError = false);
// Whether the program's log should also go to standard error: when it is a
// terminal, when Debug is asked for, or when no syslog socket exists
// (entries would otherwise be lost).
bool LogToStandardError(bool Debug);

// The process's log, for code that has no log handed to it (platform
// helpers). Set by the program at start; writes nothing until then.
TEventLog& ProcessLog();
void SetProcessLog(TEventLog* Log);

}  // namespace zelvio
