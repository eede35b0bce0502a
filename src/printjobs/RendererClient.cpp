/*
 * Prints one file by handing it to a separate renderer process and passing the PDF it sends back
 * on to the printer. PrintFileInRenderer takes a renderer, either the one kept for the request or
 * a warm one from the pool, and TRendering::Run serves its messages until the result, the end of
 * the channel or a failure. The pool starts processes on its own thread and holds at most one
 * ready; its state is shared under Lock, and Changed announces the changes. A renderer goes back
 * to its TKeptRenderer only after a run that returned normally, so one that failed is not used for
 * the next file.
 */
#include "printjobs/RendererClient.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/EventLog.h"
#include "core/ScopeGuard.h"
#include "core/UniqueFd.h"
#include "printjobs/CustomPaperSize.h"
#include "printjobs/DuplexUtil.h"
#include "printjobs/FileBase.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/PdfDocument.h"
#include "printjobs/RenderProtocol.h"

extern char** environ;

namespace zelvio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The environment variable comes first, and an empty one counts as unset. Otherwise the renderer
// is looked for beside the running executable, or in /usr/bin when the link cannot be read.
std::string DefaultProgram() {
  if (const char* Env = std::getenv("ZELVIO_RENDERER"); Env != nullptr && *Env != '\0') return Env;
  std::error_code Ec;
  const auto Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
  return (Ec ? std::filesystem::path("/usr/bin") : Self.parent_path()) / "zelvio-renderer";
}

// What a renderer gets of this process's environment: what fonts, locale
// and sanitizers need, nothing else.
std::vector<std::string> RendererEnvironment() {
  // Each entry ends in "=", so that "LANG=" does not also match LANGUAGE and a variable is copied
  // once at most.
  static const char* const Kept[] = {"HOME=",
                                     "LANG=",
                                     "LANGUAGE=",
                                     "LC_ALL=",
                                     "LC_CTYPE=",
                                     "XDG_DATA_HOME=",
                                     "XDG_DATA_DIRS=",
                                     "XDG_CACHE_HOME=",
                                     "XDG_CONFIG_HOME=",
                                     "FONTCONFIG_FILE=",
                                     "FONTCONFIG_PATH=",
                                     "GDK_PIXBUF_MODULE_FILE=",
                                     "ASAN_OPTIONS=",
                                     "LSAN_OPTIONS=",
                                     "UBSAN_OPTIONS=",
                                     "TSAN_OPTIONS="};
  std::vector<std::string> Result;
  for (char** E = environ; E != nullptr && *E != nullptr; ++E)
    for (const char* Prefix : Kept)
      if (std::string_view(*E).starts_with(Prefix)) Result.emplace_back(*E);
  return Result;
}

// The job file's name as the page named it: without the folder and the
// "<position>,<copies>," prefix of a ZIP entry.
std::string DocumentName(const std::string& FileName) {
  // "/r/2,1,report.pdf" becomes "2,1,report.pdf"; the first turn moves At to 2, the second to 4,
  // and "report.pdf" is left. Both numbers must be there: "2,report.pdf" has no digits at position
  // 2 and is returned whole.
  std::string Name = std::filesystem::path(FileName).filename().string();
  size_t At = 0;
  for (int Part = 0; Part < 2; ++Part) {
    size_t Digits = At;
    while (Digits < Name.size() && Name[Digits] >= '0' && Name[Digits] <= '9') ++Digits;
    if (Digits == At || Digits >= Name.size() || Name[Digits] != ',') return Name;
    At = Digits + 1;
  }
  return Name.substr(At);
}

// One job file in one renderer, from the job message to the result.
class TRendering {
 public:
  TRendering(const std::string& File, TPrinter& P, const TOnDecryptionRequestEvent& D,
             const TRendererLimits& L, const std::atomic<bool>* C, const TJobServices& S)
      : FileName(File),
        Shown(DocumentName(File)),
        Printer(P),
        Decrypt(D),
        Limits(L),
        Cancelled(C),
        Services(S) {}

  // Folder: the request's folder the renderer may read and keep drawing
  // in (empty: this file only, and the renderer ends with its result).
  uint32_t Run(TRendererProcess& Renderer, const TCustomPaperSize* CustomPaper,
               const TPrintLimits& DocumentLimits, const std::string& Folder);

 private:
  // Ends the renderer and the open print job, then throws Why; callers need no return after it.
  [[noreturn]] void Fail(TRendererProcess& Renderer, const std::string& Why);
  void BeginDocument(const nlohmann::json& Settings);
  void Answer(TRenderChannel& Channel, const nlohmann::json& Data, int Fd = -1) {
    Channel.Send(rmAnswer, Data.dump(), Fd);
  }
  void HandleRequest(TRenderChannel& Channel, const nlohmann::json& Request);

  const std::string FileName;
  const std::string Shown;
  TPrinter& Printer;
  // A reference, as are Printer and Services: the caller's objects must outlive the rendering.
  const TOnDecryptionRequestEvent& Decrypt;
  // A copy, since the caller passes the temporary that Pool.Limits() returns. Limits changed in
  // the pool during a job therefore do not touch it.
  const TRendererLimits Limits;
  const std::atomic<bool>* Cancelled;
  const TJobServices& Services;
  // The printer as it stood when Run began; BeginDocument compares the renderer's settings with
  // it.
  TPageSetup Setup;
  // Set while a document is open, from BeginDocument to the end message, the result or Fail; null
  // in between.
  std::unique_ptr<TPdfJob> Job;
};

void TRendering::Fail(TRendererProcess& Renderer, const std::string& Why) {
  // The process goes first, so that it no longer draws while its print job is being cancelled.
  Renderer.Kill();
  Renderer.Reap(milliseconds(1000));
  // The spooler job it had begun goes, with its files.
  if (Job) Job->Cancel();
  Job.reset();
  // The log gets the full path, while the messages built in Run name the file by its short form,
  // Shown.
  ProcessLog().Error("Renderer: \"" + FileName + "\": " + Why);
  throw std::runtime_error(Why);
}

void TRendering::BeginDocument(const nlohmann::json& Json) {
  const TDocumentSettings S = DocumentSettingsFromJson(Json);
  if (Job) Job->Cancel();  // a document the renderer never ended
  Printer.Title = S.Title;
  Printer.SetOrientation(S.Orientation);
  // Only what the renderer changed: the rest stays as the target set it.
  if (!S.PaperName.empty() && S.PaperName != Setup.PaperName) {
    try {
      // A paper the printer refuses does not stop the document; it goes on with the paper the
      // printer has.
      Printer.PaperSize().SetPaperName(S.PaperName);
    } catch (const EPrinter&) {
    }
  }
  if (S.BinName != Setup.BinName && !S.BinName.empty()) Printer.SetBinName(S.BinName);
  if (S.Duplex != Setup.Duplex) Printer.SetDuplex(S.Duplex);
  // Compared with the printer's present value and not with Setup, as an earlier document of the
  // same file may have changed the copies.
  if (S.Copies != Printer.Copies()) Printer.SetCopies(S.Copies);
  Job = Printer.BeginPdfJob();
}

// Sends one answer for each request, also for an unknown one, since the renderer waits for it.
// Failures of decryption and conversion travel as an "error" text and leave the job running; only
// the renderer decides what follows from them.
void TRendering::HandleRequest(TRenderChannel& Channel, const nlohmann::json& Request) {
  const std::string What = Request.value("what", std::string());
  if (What == "duplex") {
    // The box is shown by the main thread; this thread waits for it.
    TDuplexUtil(Services.Main, Services.Ui).ShowDuplexMessage(Request.value("text", std::string()));
    return Answer(Channel, nlohmann::json::object());
  }
  if (What == "password") {
    try {
      // Without a decryption handler the answer is an empty text, not an error.
      const std::string Clear = Decrypt ? Decrypt(Request.value("encrypted", std::string())) : "";
      return Answer(Channel, {{"clear", Clear}});
    } catch (const std::exception& E) {
      return Answer(Channel, {{"error", E.what()}});
    }
  }
  if (What == "convert") {
    // LibreOffice runs here; the renderer gets the PDF's descriptor.
    try {
      if (Services.Office == nullptr)
        throw EOfficeConverter(
            "LibreOffice cannot be used here: the service has no office converter");
      // The file converted is this job's own; the request supplies only the password and the
      // length, never a path.
      const auto Converted = Services.Office->Convert(
          FileName, Request.value("password", std::string()), Request.value("length", UINT64_MAX));
      const TUniqueFd Pdf(::open(Converted->PdfFile().c_str(), O_RDONLY | O_CLOEXEC));
      if (!Pdf) throw EPdfError(pdfFile);
      // The answer is sent before Pdf and Converted go out of scope, so the descriptor is still
      // open while it is passed on.
      return Answer(Channel, {{"ok", true}}, Pdf.Get());
    } catch (const EOfficeDocument& E) {
      // "class" tells the renderer which kind of exception it was, and "code" adds the PDF error's
      // number. The handler for std::exception must stay last: placed earlier, it would take those
      // derived from it, and the answer would lose its class.
      return Answer(Channel, {{"error", E.what()}, {"class", "EOfficeDocument"}});
    } catch (const EOfficeConverter& E) {
      return Answer(Channel, {{"error", E.what()}, {"class", "EOfficeConverter"}});
    } catch (const EPdfError& E) {
      return Answer(Channel, {{"error", E.what()}, {"class", "EPdfError"}, {"code", E.Code()}});
    } catch (const std::exception& E) {
      return Answer(Channel, {{"error", E.what()}});
    }
  }
  Answer(Channel, {{"error", "Unknown request"}});
}

uint32_t TRendering::Run(TRendererProcess& Renderer, const TCustomPaperSize* CustomPaper,
                         const TPrintLimits& DocumentLimits, const std::string& Folder) {
  TRenderChannel& Channel = Renderer.Channel();
  // Taken before the renderer can change anything, because it is both what the renderer reproduces
  // and what BeginDocument compares with.
  Setup = SnapshotPageSetup(Printer);
  const int32_t Copies = Printer.Copies();
  // Puts the number of copies back on every way out, unless the printer is still printing.
  // Exceptions end here, because the guard may run while another one is already on its way, and a
  // second would end the process.
  const TScopeGuard RestoreCopies([&] {
    try {
      if (!Printer.Printing() && Printer.Copies() != Copies) Printer.SetCopies(Copies);
    } catch (const std::exception&) {
    }
  });

  // The renderer receives this open descriptor with the job message. Close-on-exec keeps it out of
  // other programs this process starts meanwhile, such as the pool's next renderer.
  const TUniqueFd Document(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!Document) throw std::runtime_error("Cannot open \"" + Shown + "\"");
  nlohmann::json Message{{"file", FileName},
                         {"setup", PageSetupToJson(Setup)},
                         {"memory_mib", Limits.MemoryMiB},
                         {"cpu_seconds", Limits.TimeoutSeconds}};
  if (CustomPaper != nullptr)
    Message["custom_paper"] = {CustomPaper->Width(), CustomPaper->Height(),
                               static_cast<int>(CustomPaper->Unit())};
  Message["limits"] = PrintLimitsToJson(DocumentLimits);
  if (!Folder.empty()) Message["folder"] = Folder;
  if (!Channel.Send(rmJob, Message.dump(), Document.Get()))
    Fail(Renderer, "The document \"" + Shown + "\" could not be drawn: the renderer did not start");

  // The renderer's time is the time spent waiting for it: answering its
  // requests (a person at the duplex box, LibreOffice) and writing to the
  // print system do not count.
  auto Left = Clock::duration(std::chrono::seconds(Limits.TimeoutSeconds));
  for (;;) {
    // Looked at before each wait. As a wait is cut to about 100 ms, a stop is noticed soon even
    // when the renderer is silent.
    if (Cancelled != nullptr && Cancelled->load()) Fail(Renderer, "The service is stopping");
    char Type = 0;
    std::string Payload;
    int Fd = -1;
    const auto Began = Clock::now();
    // The cast to milliseconds rounds down, so with 0.4 ms left the wait would be 0; the added
    // millisecond makes it 1. With a limit of 60 s, each silent turn takes about 0.1 s from Left,
    // while five minutes at the duplex box take nothing.
    const auto Wait = std::min<Clock::duration>(Left, milliseconds(100));
    const auto Got = Channel.Receive(
        Type, Payload, Fd, std::chrono::duration_cast<milliseconds>(Wait) + milliseconds(1));
    Left -= Clock::now() - Began;
    const TUniqueFd Received(Fd);
    if (Got == TRenderChannel::rcTimeout) {
      if (Left <= Clock::duration::zero()) {
        Fail(Renderer, "The document \"" + Shown + "\" took longer than " +
                           std::to_string(Limits.TimeoutSeconds) +
                           " s to draw (RendererTimeoutSeconds)");
      }
      continue;
    }
    // The channel closed before a result came; the code after the loop finds out why.
    if (Got == TRenderChannel::rcClosed) break;
    // Only JSON exceptions are turned into "malformed message". The std::runtime_error thrown by
    // Fail or for an error result is of another type and passes through unchanged.
    try {
      switch (Type) {
        case rmBeginDocument:
          BeginDocument(nlohmann::json::parse(Payload));
          break;
        case rmData:
          // Data that arrives with no document open is dropped.
          if (Job) Job->Write(Payload.data(), Payload.size());
          break;
        case rmEndDocument: {
          // An aborted document is cancelled but still answered with its job's number. A finished
          // one gets the number Finish returns, and an end without an open document gets 0.
          const bool Aborted = nlohmann::json::parse(Payload).value("aborted", false);
          int32_t Id = 0;
          if (Job) {
            Id = Job->Id();
            if (Aborted)
              Job->Cancel();
            else
              Id = Job->Finish();
          }
          Job.reset();
          Answer(Channel, {{"job", Id}});
          break;
        }
        case rmRequest:
          HandleRequest(Channel, nlohmann::json::parse(Payload));
          break;
        case rmResult: {
          const nlohmann::json Result = nlohmann::json::parse(Payload);
          // After an error, or when it may draw nothing more, the renderer
          // ends; else it waits for the request's next file.
          if (Folder.empty() || Result.contains("error")) Renderer.Reap(milliseconds(2000));
          // A document still open at the result was never ended by the renderer, so it is
          // cancelled and not printed half done.
          if (Job) Job->Cancel();
          Job.reset();
          if (Result.contains("error")) throw std::runtime_error(Result.value("error", ""));
          return Result.value("job", 0u);
        }
        default:
          Fail(Renderer, "The document \"" + Shown +
                             "\" could not be drawn: the renderer sent an unknown message");
      }
    } catch (const nlohmann::json::exception&) {
      Fail(Renderer, "The document \"" + Shown +
                         "\" could not be drawn: the renderer sent a malformed message");
    }
  }

  // The renderer went without its result: how it ended says why.
  const TRendererExit Exit = Renderer.Reap(milliseconds(2000));
  std::string Why;
  if (Exit.Exited && Exit.ExitCode == RendererOutOfMemoryExit)
    Why = "The document \"" + Shown + "\" needed more than " + std::to_string(Limits.MemoryMiB) +
          " MiB to draw (RendererMemoryMiB)";
  else if (Exit.Signal == SIGXCPU)
    Why = "The document \"" + Shown + "\" took longer than " +
          std::to_string(Limits.TimeoutSeconds) + " s to draw (RendererTimeoutSeconds)";
  else if (Exit.Signal != 0)
    Why = "The document \"" + Shown + "\" could not be drawn: the renderer ended by signal " +
          std::to_string(Exit.Signal);
  else
    Why = "The document \"" + Shown + "\" could not be drawn: the renderer ended with code " +
          std::to_string(Exit.ExitCode);
  Fail(Renderer, Why);
}

}  // namespace

// ---- TRendererPool

TRendererPool::TRendererPool(TRendererLimits Limits, std::string Program)
    : Limit(Limits), Path(Program.empty() ? DefaultProgram() : std::move(Program)) {
  // Started in the body, when all members are constructed, because Run uses them at once.
  Starter = std::thread([this] { Run(); });
}

TRendererPool::~TRendererPool() { Stop(); }

void TRendererPool::Run() {
  const std::vector<std::string> Args{Path, "--parent=" + std::to_string(::getpid())};
  const std::vector<std::string> Environment = RendererEnvironment();
  std::unique_lock Guard(Lock);
  for (;;) {
    // A new process is started only when one is asked for and none is ready, so at most one waits.
    // Stopping is part of the condition and is tested first, so a stop wins over an open request.
    Changed.wait(Guard, [&] { return Stopping || (Wanted && !Warm); });
    if (Stopping) break;
    Wanted = false;
    // Starting a process may take time; without the lock, the limits can be read and set and Stop
    // can be called meanwhile. A request made during the start sets Wanted again and is served
    // once Warm has been taken.
    Guard.unlock();
    auto Next = std::make_unique<TRendererProcess>();
    std::string Error;
    if (!Next->Start(Args, Environment, Error)) Next.reset();
    Guard.lock();
    Warm = std::move(Next);
    // Exactly one of Warm and a start error is the outcome Take waits for. The error is stored
    // before the notification, so a woken caller sees the result of this start.
    StartError = Warm ? std::string() : Error;
    Changed.notify_all();
  }
  Warm.reset();  // killed and reaped
}

std::unique_ptr<TRendererProcess> TRendererPool::Take(std::string& Error) {
  std::unique_lock Guard(Lock);
  // The second turn is for a renderer that died while waiting: the first takes it, asks for
  // another and finds it not running; the second waits for the replacement.
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    // A start that failed while nobody waited is tried again now.
    if (!Warm) StartError.clear();
    Wanted = true;
    Changed.notify_all();
    Changed.wait(Guard, [&] { return Stopping || Warm || !StartError.empty(); });
    if (Stopping) break;
    // The wait ended without a renderer, so the start failed. The error is handed to this caller
    // and cleared, so it is not reported again.
    if (!Warm) {
      Error = "the renderer " + Path + " could not be started: " + StartError;
      StartError.clear();
      return nullptr;
    }
    std::unique_ptr<TRendererProcess> Taken = std::move(Warm);
    // The next one starts while this one draws.
    Wanted = true;
    Changed.notify_all();
    if (Taken->Running()) return Taken;
    // One that ended while it waited (killed from outside): start again.
  }
  Error = "the service is stopping";
  return nullptr;
}

TRendererLimits TRendererPool::Limits() const {
  std::lock_guard Guard(Lock);
  return Limit;
}

void TRendererPool::SetLimits(TRendererLimits Limits) {
  std::lock_guard Guard(Lock);
  Limit = Limits;
}

void TRendererPool::Stop() {
  {
    std::lock_guard Guard(Lock);
    Stopping = true;
    Changed.notify_all();
  }
  // Joined after the lock is released, because Run needs the lock to see Stopping and leave;
  // holding it here would block both threads. The joinable test lets the destructor call Stop
  // again after an earlier call.
  if (Starter.joinable()) Starter.join();
}

// ---- TKeptRenderer

TKeptRenderer::TKeptRenderer(TRendererPool& Pool, std::string Folder, TJobServices Services)
    : Renderers(Pool), JobFolder(std::move(Folder)), Job(Services) {}

// The renderer waits for a next file: closing its channel ends it.
TKeptRenderer::~TKeptRenderer() {
  if (!Kept) return;
  Kept->Channel().Close();
  Kept->Reap(milliseconds(1000));
}

// Hands over ownership and leaves Kept empty. One that ended while it waited is dropped, and the
// caller gets null and turns to the pool.
std::unique_ptr<TRendererProcess> TKeptRenderer::Take() {
  if (Kept && !Kept->Running()) Kept.reset();
  return std::move(Kept);
}

uint32_t PrintFileInRenderer(TKeptRenderer& Kept, const std::string& FileName, TPrinter& Printer,
                             const TOnDecryptionRequestEvent& Decrypt,
                             const TCustomPaperSize* CustomPaper,
                             const std::atomic<bool>* Cancelled,
                             const TPrintLimits& DocumentLimits) {
  TRendererPool& Pool = Kept.Pool();
  const TFileKind Kind = GetFileKind(std::filesystem::path(FileName).extension().string());
  const bool Workbook = Kind == fkWXLS;
  // A file of the request's own folder may share the request's renderer;
  // one that trims itself needs a write right no other file gets.
  const bool Shares =
      !Kept.Folder().empty() && Kind != fkWDOC &&
      std::filesystem::path(FileName).parent_path() == std::filesystem::path(Kept.Folder());
  // The printer object ends on the system default printer after a
  // spreadsheet, also after a failure, as the spreadsheet kind leaves it.
  const TScopeGuard SelectDefault([&] {
    try {
      if (Workbook) Printer.SetPrinterIndex(-1);
    } catch (...) {
    }
  });
  std::string Error;
  std::unique_ptr<TRendererProcess> Renderer = Shares ? Kept.Take() : nullptr;
  if (!Renderer) Renderer = Pool.Take(Error);
  const std::string Shown = DocumentName(FileName);
  if (!Renderer)
    throw std::runtime_error("The document \"" + Shown + "\" could not be drawn: " + Error);
  Printer.SetRawMode(false);
  TRendering Rendering(FileName, Printer, Decrypt, Pool.Limits(), Cancelled, Kept.Services());
  const uint32_t Id =
      Rendering.Run(*Renderer, CustomPaper, DocumentLimits, Shares ? Kept.Folder() : "");
  // Reached only when Run returned. After an exception the renderer is destroyed with this
  // function's variables, and the next file gets another.
  if (Shares) Kept.Keep(std::move(Renderer));
  return Id;
}

}  // namespace zelvio
