#pragma once
// An event log that keeps its entries, installed as the process's log for
// the life of the object.
#include <mutex>
#include <string>
#include <vector>

#include "core/EventLog.h"

namespace zelvio::test {

class TRecordingLog : public TEventLog {
 public:
  TRecordingLog() { SetProcessLog(this); }
  ~TRecordingLog() override { SetProcessLog(nullptr); }
  void Write(TEventType, const std::string& Text) override {
    std::lock_guard<std::mutex> Guard(Lock);
    Entries.push_back(Text);
  }
  std::string All() {
    std::lock_guard<std::mutex> Guard(Lock);
    std::string Text;
    for (const auto& E : Entries) Text += E + "\n";
    return Text;
  }

 private:
  std::mutex Lock;
  std::vector<std::string> Entries;
};

}  // namespace zelvio::test
