#include "printjobs/OfficeInstance.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/KorUtils.h"
#include "core/WorkQueue.h"

namespace zelvio {

namespace fs = std::filesystem;

TOfficeInstance::TOfficeInstance(std::string Profile) : ProfileFolder(std::move(Profile)) {}

TOfficeInstance::~TOfficeInstance() { Stop(); }

bool TOfficeInstance::Convert(const std::string& Folder, const TOfficeRun& Run) {
  std::unique_lock Guard(Lock);
  if (!EnsureRunning(Run)) return false;
  std::vector<std::string> Args = OfficeArgs(Run.Program, Profile->Folder());
  Args.insert(Args.end(), {"--convert-to", "pdf", "--outdir", Folder, Folder + "/input"});
  const TProcessResult R = RunProcess(Args, OfficeRunOptions(Run.Timeout, Profile->Folder()));
  LastUse = std::chrono::steady_clock::now();
  if (R.TimedOut || R.Stopped) EndChild();  // it may hang on that document
  CheckOfficeRun(R, Run.Timeout);
  std::error_code Ec;
  fs::rename(Folder + "/input.pdf", Folder + "/output.pdf", Ec);
  if (!Reaper.joinable()) Reaper = std::thread([this] { ReapWhenIdle(); });
  Wake.notify_all();
  return true;
}

void TOfficeInstance::SetIdleTime(std::chrono::milliseconds Time) {
  {
    std::lock_guard Guard(Lock);
    IdleTime = Time;
  }
  Wake.notify_all();
}

bool TOfficeInstance::Running() {
  std::lock_guard Guard(Lock);
  return Child.Running();
}

int TOfficeInstance::ProcessGroup() {
  std::lock_guard Guard(Lock);
  return Child.Running() ? Child.Pid() : -1;
}

void TOfficeInstance::Stop() {
  {
    std::lock_guard Guard(Lock);
    Stopped = true;
    EndChild();
  }
  Wake.notify_all();
  if (Reaper.joinable()) Reaper.join();
  std::lock_guard Guard(Lock);
  Stopped = false;
}

// Ends the kept LibreOffice (SIGTERM, then its group) and empties its
// temporary folder. With Lock held.
void TOfficeInstance::EndChild() {
  if (Child.Pid() < 0) return;
  Child.End();
  if (Profile) CleanProfileTemp(Profile->Folder());
}

// With Lock held.
bool TOfficeInstance::EnsureRunning(const TOfficeRun& Run) {
  if (Child.Running()) return true;
  if (!Profile) {
    auto P = std::make_unique<TOfficeProfile>(
        ProfileFolder.empty() ? TempFolder() + "office-instance" : ProfileFolder);
    if (!P->Locked()) return false;
    Profile = std::move(P);
  }
  // A LibreOffice that an earlier run of the service left running (it was
  // killed with its guard) holds the profile's requests pipe: it goes
  // first, and so does what a crashed one of ours left on it.
  EndLeftoversOn(Profile->Folder());
  CleanProfileTemp(Profile->Folder());
  Profile->Prepare(Run);
  // The instance runs the macro "Ready" once it takes requests.
  const std::string ReadyFile = Profile->Folder() + "/ready";
  std::error_code Ec;
  fs::remove(ReadyFile, Ec);
  std::vector<std::string> Args = OfficeArgs(Run.Program, Profile->Folder());
  Args.push_back("private:factory/swriter");
  Args.push_back("macro:///Standard.Module1.Ready(\"" + OfficeFileUrl(ReadyFile) + "\")");
  std::string Error;
  if (!Child.Start(Args, OfficeRunOptions(Run.Timeout, Profile->Folder()), Error)) return false;
  const auto Deadline = std::chrono::steady_clock::now() + Run.Timeout;
  const std::atomic<bool>* Stopping = TWorkQueue::CurrentStopping();
  while (!fs::exists(ReadyFile, Ec)) {
    if (!Child.Running() || std::chrono::steady_clock::now() > Deadline ||
        (Stopping != nullptr && Stopping->load())) {
      EndChild();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  LastUse = std::chrono::steady_clock::now();
  return true;
}

// The idle thread: ends the kept LibreOffice IdleTime after its last use,
// then sleeps until a conversion starts it again or Stop.
void TOfficeInstance::ReapWhenIdle() {
  std::unique_lock Guard(Lock);
  while (!Stopped) {
    const auto Due = LastUse + IdleTime;
    if (Wake.wait_until(Guard, Due) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= LastUse + IdleTime)
      EndChild();
    if (!Child.Running()) Wake.wait(Guard, [this] { return Stopped || Child.Running(); });
  }
}

}  // namespace zelvio
