#pragma once
// A LibreOffice kept running between conversions, with an empty hidden
// document so that it stays (without one it quits after a conversion). A
// second LibreOffice started on its profile hands "--convert-to" over to it
// through LibreOffice's own requests pipe and waits until it is done: about
// 0.2 s against about a second for a LibreOffice of its own. Started by the
// first conversion, started again by the next one after it ended (idle, a
// crash, a time-out); ended after IdleTime without conversions (5 minutes
// unless set), at a conversion's time-out, and by Stop.
//
// Threads: Convert on the print threads, one at a time (the others wait);
// its idle thread ends it; Stop from any thread once no conversion runs
// (TService::Stop, on the main thread once the print threads have stopped).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Process.h"
#include "printjobs/OfficeProfile.h"

namespace zelvio {

class TOfficeInstance {
 public:
  // Profile: the profile's folder; empty for "office-instance" in the
  // private temporary folder (looked up when it first starts).
  explicit TOfficeInstance(std::string Profile = {});
  ~TOfficeInstance();  // Stop
  TOfficeInstance(const TOfficeInstance&) = delete;
  TOfficeInstance& operator=(const TOfficeInstance&) = delete;

  // Converts Folder's "input" to "output.pdf" through the kept LibreOffice,
  // starting it when it does not run. False when it cannot be used (its
  // profile is another process's, it does not start): the caller then runs
  // a LibreOffice of its own. Raises the time-out and stop failures.
  bool Convert(const std::string& Folder, const TOfficeRun& Run);

  void SetIdleTime(std::chrono::milliseconds Time);
  bool Running();
  // The kept LibreOffice's process group (its guard's id); -1 when none.
  int ProcessGroup();

  // Ends the kept LibreOffice and its idle watch (a later conversion starts
  // them again). Not while a conversion runs: the print threads are
  // stopped first.
  void Stop();

 private:
  void EndChild();
  bool EnsureRunning(const TOfficeRun& Run);
  void ReapWhenIdle();

  std::mutex Lock;
  std::condition_variable Wake;
  std::chrono::milliseconds IdleTime{std::chrono::minutes(5)};
  bool Stopped = false;
  std::string ProfileFolder;
  std::unique_ptr<TOfficeProfile> Profile;
  TChildProcess Child;
  std::chrono::steady_clock::time_point LastUse{};
  std::thread Reaper;
};

}  // namespace zelvio
