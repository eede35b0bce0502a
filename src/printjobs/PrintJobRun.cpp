#include "printjobs/PrintJobRun.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/KorUtils.h"
#include "core/Policy.h"
#include "devices/DeviceServices.h"
#include "printers/KorPrinters.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrintSpooler.h"
#include "printjobs/FileBase.h"
#include "printjobs/HtmlConverter.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/RendererClient.h"

namespace zelvio {

namespace {

// The policy's feature a target uses; empty for the installed and default printers.
std::string TargetFeature(const TClientPrintPrinterParser& Target) {
  if (dynamic_cast<const TSerialPrinter*>(&Target) != nullptr) return FeatureSerialPrinter;
  if (dynamic_cast<const TParallelPrinter*>(&Target) != nullptr) return FeatureParallelPrinter;
  if (dynamic_cast<const TNetworkPrinter*>(&Target) != nullptr) return FeatureNetworkPrinter;
  if (dynamic_cast<const TUserSelectedPrinter*>(&Target) != nullptr)
    return FeatureUserSelectedPrinter;
  return {};
}

}  // namespace

TPrintJobRun::TPrintJobRun(TSubscriber& Owner, bool Group)
    : IsGroup(Group),
      RequestId(Owner.ID),
      Watcher(Owner.Services.Find<TPrintJobsWatcher>()),
      Spooler(Owner.Services.Find<TPrintSpooler>()),
      Renderers(Owner.Services.Find<TRendererPool>()),
      JobServices{Owner.Services.MainThread, Owner.Services.UserInterface,
                  Owner.Services.Find<TOfficeConverter>(), Owner.Services.Find<THtmlConverter>()},
      Log(Owner.Services.EventLog != nullptr ? *Owner.Services.EventLog : ProcessLog()),
      ExtraDevicePaths(DeviceServicesOf(Owner.Services).ExtraDevicePaths()),
      FeatureOff(Owner.Services.FeatureOff),
      Decryptor(Owner.Manager.Decryptor()),
      Handler(&Owner) {}

TPrintJobRun::~TPrintJobRun() {
  // Nobody can report on these files any more: jobs that had not ended, or
  // watched by a handler that has gone.
  for (const auto& Path : Files) ::unlink(Path.c_str());
  // rmdir removes only empty folders, so the files must be deleted first.
  for (const auto& Folder : Folders) ::rmdir(Folder.c_str());
}

void TPrintJobRun::Detach() {
  {
    // The exclusive lock waits for calls already inside WithHandler, which hold it shared while
    // they use the handler. Detach must therefore not be reached from within such a call on the
    // same thread: it would wait for itself.
    std::unique_lock Guard(LinkLock);
    Handler = nullptr;
  }
  // Done after LinkLock is released, because a status callback takes that lock in SendMessage.
  if (Watcher != nullptr) Watcher->RemoveCallbacks(this);
}

// A momentary answer: the handler may detach right after it, so calls to the handler go through
// WithHandler, which keeps the lock while they run.
bool TPrintJobRun::Linked() {
  std::shared_lock Guard(LinkLock);
  return Handler != nullptr;
}

bool TPrintJobRun::RequestCancel(std::vector<uint32_t>& Jobs) {
  std::lock_guard Guard(Lock);
  if (DoneSent || PageCancelled) return false;
  PageCancelled = true;
  Cancel->store(true);
  // Under the lock: a job registered after this sees the flag (PrintFiles).
  for (const auto& [Id, W] : Watched) Jobs.push_back(Id);
  return true;
}

std::string TPrintJobRun::CancelSpoolerJobs(const std::vector<uint32_t>& Jobs) {
  std::string First;
  for (const uint32_t Id : Jobs) {
    const std::string Why =
        Spooler != nullptr ? Spooler->CancelJob(Id) : std::string("no print system");
    if (Why.empty()) {
      Log.Info("Print job " + RequestId + ": spooler job " + std::to_string(Id) +
               " cancelled by its page");
    } else {
      Log.Warning("Print job " + RequestId + ": spooler job " + std::to_string(Id) +
                  " could not be cancelled: " + Why);
      if (First.empty()) First = "spooler job " + std::to_string(Id) + ": " + Why;
    }
  }
  return First;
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
  try {
    return Decryptor(Encrypted);
  } catch (const std::runtime_error&) {
    // The dispatcher tells the page why, as for any enveloped data, while
    // the page is there.
    std::string Clear;
    WithHandler([&](TSubscriber& H) { H.OpenEnvelopedData(Clear, Encrypted); });
    return {};
  }
}

void TPrintJobRun::PrintFiles(TClientPrintJobParser& Job, int ClientJobIndex, TPrinter& Printer,
                              const std::atomic<bool>* Cancelled) {
  auto& Target = Job.PrinterInfo();
  if (!Job.JobFolder().empty()) {
    std::lock_guard Guard(Lock);
    if (std::find(Folders.begin(), Folders.end(), Job.JobFolder()) == Folders.end())
      Folders.push_back(Job.JobFolder());
  }
  // What the administrator's policy turned off is refused before anything prints.
  if (FeatureOff) {
    if (const std::string Why = FeatureOff(TargetFeature(Target)); !Why.empty())
      throw std::runtime_error(Why);
    for (const TJobFileInfo& File : Job.Files())
      if (FileKindOfName(File.Name).Office)
        if (const std::string Why = FeatureOff(FeatureOfficeDocuments); !Why.empty())
          throw std::runtime_error(Why);
  }
  std::weak_ptr<TPrintJobRun> Self = weak_from_this();
  // The package's drawn files share one renderer, which ends with the loop.
  std::optional<TKeptRenderer> Renderer;
  if (Renderers != nullptr) Renderer.emplace(*Renderers, Job.JobFolder(), JobServices);
  for (const TJobFileInfo& File : Job.Files()) {
    if (Cancelled != nullptr && Cancelled->load())
      throw std::runtime_error(CancelledByPage() ? PrintRequestCancelledText
                                                 : "The service is stopping");
    std::string Path;
    Job.ExtractJobFile(Path, File.Name);
    {
      std::lock_guard Guard(Lock);
      Files.push_back(Path);
    }
    // The file as one request: everything the destination needs, nothing
    // left from an earlier file or job.
    TPrintRequest Request;
    Request.File = Path;
    Request.Name = PlainJobName(File.Name, Job.FileType());
    Request.Raw = Job.FileType() == ftRaw;
    Request.Copies = File.Copies;
    Request.Cancelled = Cancelled;
    Request.Renderer = Renderer ? &*Renderer : nullptr;
    Request.Services = &JobServices;
    Request.Decrypt = [Self](const std::string& Encrypted) {
      const auto Run = Self.lock();
      return Run ? Run->Decrypt(Encrypted) : std::string();
    };
    Target.ExtraDevicePaths = ExtraDevicePaths;
    std::error_code Ec;
    const auto Size = std::filesystem::file_size(Path, Ec);
    const std::string What = "Print job " + RequestId + ": \"" + File.Name + "\" (" +
                             (Ec ? std::string("?") : std::to_string(Size)) + " bytes, " +
                             std::to_string(File.Copies) + " copies) to " +
                             Target.Destination().Key();
    Log.Info(What + " printing");
    const auto Began = std::chrono::steady_clock::now();
    const TPrintResult Result = Target.Print(Request, Printer);
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - Began);
    std::string Jobs;
    for (const uint32_t Id : Result.JobIds) Jobs += (Jobs.empty() ? "" : ", ") + std::to_string(Id);
    Log.Info(What + " handed over in " + std::to_string(Took.count()) + " ms" +
             (Jobs.empty() ? std::string() : ", spooler job " + Jobs));

    if (Result.JobIds.empty()) {
      // Written to its port or printer (or nothing to print): done.
      {
        std::lock_guard Guard(Lock);
        std::erase(Files, Path);
      }
      ::unlink(Path.c_str());
      if (Target.IsSpoolerTarget()) {
        nlohmann::ordered_json Message;
        // The file as the page named it, never the service's own path.
        Message["file"] = Request.Name;
        Message["id"] = -1;
        if (IsGroup) Message["client_job_index"] = ClientJobIndex;
        Message["description"] = "Print job of this file could not be watched";
        SendMessage(Message, false);
      }
      continue;
    }
    const bool Watching = Watcher != nullptr && Linked();
    bool CancelNow = false;
    {
      std::lock_guard Guard(Lock);
      if (Watching)
        for (const uint32_t Id : Result.JobIds) Watched[Id] = {ClientJobIndex, Path, {}};
      // Under the lock: a cancel from now on finds these jobs among the
      // watched ones; one before it did not, so they are cancelled here.
      CancelNow = PageCancelled;
    }
    if (CancelNow) CancelSpoolerJobs(Result.JobIds);
    if (!Watching) continue;
    auto Run = shared_from_this();
    for (const uint32_t Id : Result.JobIds)
      Watcher->RegisterJob(Id,
                           {this, [Run](uint32_t JobId, const TPrintJobStatus& Status, bool Final) {
                              Run->OnJobStatus(JobId, Status, Final);
                            }});
    // The handler may have gone while registering; its withdrawal may have
    // come before the registration.
    if (!Linked()) Watcher->RemoveCallbacks(this);
  }
}

void TPrintJobRun::SendDone() {
  if (CancelledByPage())
    WithHandler([](TSubscriber& H) {
      H.ReportError(std::string("Job cancelled: ") + PrintRequestCancelledText, rpClient);
    });
  nlohmann::ordered_json Message{
      {"result", IsGroup ? "ClientPrintJobGroup done" : "ClientPrintJob done"}};
  SendMessage(Message, true);
}

void TPrintJobRun::LoopEnded() {
  bool Done = false;
  {
    std::lock_guard Guard(Lock);
    LoopOver = true;
    Done = Watched.empty() && !DoneSent;
    if (Done) DoneSent = true;
  }
  if (Done) SendDone();
}

void TPrintJobRun::OnJobStatus(uint32_t JobId, const TPrintJobStatus& Status, bool Final) {
  nlohmann::ordered_json Data = PrintJobStatusToJSON(Status);
  const std::string Text = Data.dump();
  int Index = 0;
  std::string Ended;
  bool Done = false;
  bool Send = true;
  // A job the print system stopped or aborted has failed: this request
  // follows it no further (a stopped one waits in the queue for someone).
  const bool Failed = !Status.SystemFailure.empty();
  bool EndsRequest = false;
  {
    std::lock_guard Guard(Lock);
    const auto Found = Watched.find(JobId);
    if (Found == Watched.end()) return;
    Index = Found->second.ClientJobIndex;
    // One status per change: the same status again is not news.
    Send = Final || Failed || Text != Found->second.LastStatus;
    Found->second.LastStatus = Text;
    if (Final || Failed) {
      Ended = Found->second.Path;
      Watched.erase(Found);
      // Another spooler job (a copy of its own) may still print the same file.
      const bool StillUsed = std::any_of(Watched.begin(), Watched.end(),
                                         [&](const auto& W) { return W.second.Path == Ended; });
      if (StillUsed)
        Ended.clear();
      else
        std::erase(Files, Ended);
      // A single job's request ends with the failure; a group goes on.
      EndsRequest = Failed && !IsGroup && !DoneSent;
      if (EndsRequest) DoneSent = true;
      Done = LoopOver && Watched.empty() && !DoneSent;
      if (Done) DoneSent = true;
    }
  }
  if (Send) {
    if (IsGroup) Data["client_job_index"] = Index;
    SendMessage(Data, false);
  }
  if (!Ended.empty()) ::unlink(Ended.c_str());
  if (Failed) {
    const std::string Why = "Print job " + std::to_string(JobId) + ": " + Status.SystemFailure;
    ReportError(IsGroup ? "Job " + std::to_string(Index) + ": " + Why : Why);
    if (EndsRequest) Finish();
  }
  if (Done) SendDone();
}

}  // namespace zelvio
