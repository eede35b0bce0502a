#pragma once
// The log's copy in a file of the user's state folder, written with --debug
// so that a person can read or send it: every entry of the wrapped log also
// goes to the file as one line with its local time and kind.
#include <memory>
#include <mutex>
#include <string>

#include "core/EventLog.h"

namespace zelvio {

// $XDG_STATE_HOME/zelvio/zelvio.log ($HOME/.local/state/... when unset or
// not absolute).
std::string DebugLogFileName();

class TLogFile : public TEventLog {
 public:
  // Opens Path for appending (mode 0600; its folder made 0700); a file
  // over MaxBytes is kept once as Path + ".1" and begun anew. When it
  // cannot be opened, Error says why and entries go to Inner only.
  TLogFile(std::unique_ptr<TEventLog> Inner, const std::string& Path);
  ~TLogFile() override;

  // Any thread.
  void Write(TEventType Type, const std::string& Text) override;
  void Open() override { Inner->Open(); }

  const std::string Path;
  std::string Error;
  static constexpr long long MaxBytes = 10LL << 20;

 private:
  std::unique_ptr<TEventLog> Inner;
  std::mutex Lock;
  int Fd = -1;
};

}  // namespace zelvio
