#include "printjobs/PrintJobRun.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "printers/KorPrinters.h"
#include "printers/PrintJobsWatcher.h"

namespace zelvio {

TPrintJobRun::TPrintJobRun(TSubscriber& Owner, bool Group)
    : IsGroup(Group),
      RequestId(Owner.ID),
      Watcher(Owner.Services.Find<TPrintJobsWatcher>()),
      Log(Owner.Services.EventLog != nullptr ? *Owner.Services.EventLog : ProcessLog()),
      Handler(&Owner) {}

TPrintJobRun::~TPrintJobRun() {
  // Nobody can report on these files any more: jobs not watched, or
  // watched by a handler that has gone.
  for (const auto& Path : Files) ::unlink(Path.c_str());
  for (const auto& Folder : Folders) ::rmdir(Folder.c_str());
}

void TPrintJobRun::Detach() {
  {
    std::unique_lock Guard(LinkLock);
    Handler = nullptr;
  }
  if (Watcher != nullptr) Watcher->RemoveCallbacks(this);
}

bool TPrintJobRun::Linked() {
  std::shared_lock Guard(LinkLock);
  return Handler != nullptr;
}

void TPrintJobRun::ReportError(const std::string& Text) {
  WithHandler([&](TSubscriber& H) { H.ReportError(Text, rpBoth); });
}

void TPrintJobRun::Finish() {
  WithHandler([](TSubscriber& H) { H.Finish(); });
}

void TPrintJobRun::SendMessage(nlohmann::ordered_json& Data, bool Last) {
  WithHandler([&](TSubscriber& H) { H.SendMessage(Data, Last); });
}

std::string TPrintJobRun::Decrypt(const std::string& Encrypted) {
  std::string Clear;
  WithHandler([&](TSubscriber& H) { H.OpenEnvelopedData(Clear, Encrypted); });
  return Clear;
}

void TPrintJobRun::PrintFiles(TClientPrintJobParser& Job, int ClientJobIndex,
                              const std::atomic<bool>* Cancelled) {
  auto& Target = Job.PrinterInfo();
  TPrinter& ThePrinter = Printer();
  if (!Job.JobFolder().empty()) {
    std::lock_guard Guard(Lock);
    Folders.push_back(Job.JobFolder());
  }
  std::weak_ptr<TPrintJobRun> Self = weak_from_this();
  for (const TJobFileInfo& File : Job.Files()) {
    if (Cancelled != nullptr && Cancelled->load())
      throw std::runtime_error("The service is stopping");
    std::string Path;
    Job.ExtractJobFile(Path, File.Name);
    {
      std::lock_guard Guard(Lock);
      Files.push_back(Path);
    }
    Target.Copies = File.Copies;
    if (Target.IsSpoolerTarget()) ThePrinter.SetRawMode(Job.FileType() == ftRaw);
    Target.OnPasswordDecryptionRequest = [Self](const std::string& Encrypted) {
      const auto Run = Self.lock();
      return Run ? Run->Decrypt(Encrypted) : std::string();
    };
    Target.Cancelled = Cancelled;
    std::error_code Ec;
    const auto Size = std::filesystem::file_size(Path, Ec);
    const std::string What = "Print job " + RequestId + ": \"" + File.Name + "\" (" +
                             (Ec ? std::string("?") : std::to_string(Size)) + " bytes, " +
                             std::to_string(File.Copies) + " copies)";
    Log.Info(What + " printing");
    const auto Began = std::chrono::steady_clock::now();
    uint32_t JobId = Target.PrintJobFile(Path, ThePrinter);
    if (JobId == 0 && Watcher != nullptr) JobId = Watcher->FindJobIdByDocumentName(File.Name);
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - Began);
    Log.Info(What + " handed over in " + std::to_string(Took.count()) + " ms" +
             (JobId > 0 ? ", spooler job " + std::to_string(JobId) : std::string()));

    if (JobId > 0 && Watcher != nullptr && Linked()) {
      {
        std::lock_guard Guard(Lock);
        Watched[JobId] = {ClientJobIndex, Path};
        AnyWatched = true;
      }
      auto Run = shared_from_this();
      Watcher->RegisterJob(JobId,
                           {this, [Run](uint32_t Id, const TPrintJobStatus& Status, bool Final) {
                              Run->OnJobStatus(Id, Status, Final);
                            }});
      // The handler may have gone while registering; its withdrawal may have
      // come before the registration.
      if (!Linked()) Watcher->RemoveCallbacks(this);
    } else {
      nlohmann::ordered_json Message;
      Message["file"] = Path;
      Message["id"] = -1;
      if (IsGroup) Message["client_job_index"] = ClientJobIndex;
      Message["description"] = "Print job of this file could not be watched";
      SendMessage(Message, false);
    }
  }
}

void TPrintJobRun::LoopEnded() {
  bool Done = false;
  {
    std::lock_guard Guard(Lock);
    LoopOver = true;
    Done = AnyWatched && Watched.empty() && !DoneSent;
    if (Done) DoneSent = true;
  }
  if (Done) {
    nlohmann::ordered_json Message{
        {"result", IsGroup ? "ClientPrintJobGroup done" : "ClientPrintJob done"}};
    SendMessage(Message, true);
  }
}

void TPrintJobRun::OnJobStatus(uint32_t JobId, const TPrintJobStatus& Status, bool Final) {
  int Index = 0;
  std::string Ended;
  bool Done = false;
  {
    std::lock_guard Guard(Lock);
    const auto Found = Watched.find(JobId);
    if (Found == Watched.end()) return;
    Index = Found->second.ClientJobIndex;
    if (Final) {
      Ended = Found->second.Path;
      Watched.erase(Found);
      // Another spooler job (a later copy) may still print the same file.
      const bool StillUsed = std::any_of(Watched.begin(), Watched.end(),
                                         [&](const auto& W) { return W.second.Path == Ended; });
      if (StillUsed)
        Ended.clear();
      else
        std::erase(Files, Ended);
      Done = LoopOver && Watched.empty() && !DoneSent;
      if (Done) DoneSent = true;
    }
  }
  nlohmann::ordered_json Data = PrintJobStatusToJSON(Status);
  if (IsGroup) Data["client_job_index"] = Index;
  SendMessage(Data, false);
  if (!Ended.empty()) ::unlink(Ended.c_str());
  if (Done) {
    nlohmann::ordered_json Message{
        {"result", IsGroup ? "ClientPrintJobGroup done" : "ClientPrintJob done"}};
    SendMessage(Message, true);
  }
}

}  // namespace zelvio
