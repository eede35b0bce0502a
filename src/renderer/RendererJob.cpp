#include "renderer/RendererJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/Sandbox.h"
#include "core/UniqueFd.h"
#include "printjobs/CustomPaperSize.h"
#include "printjobs/FileBase.h"
#include "printjobs/OfficeConverter.h"
#include "printjobs/PdfDocument.h"
#include "printjobs/PdfPageCopier.h"
#include "printjobs/RenderProtocol.h"
#include "printjobs/RendererPrinter.h"

namespace zelvio {

namespace {

// A request to the service and its answer; an answer with "error" is
// raised again here as the class the service named.
nlohmann::json Ask(TRenderChannel& Channel, TRendererPrinter& Printer,
                   const nlohmann::json& Request, int* ReceivedFd = nullptr) {
  if (!Channel.Send(rmRequest, Request.dump()))
    throw std::runtime_error("The service did not answer the renderer");
  nlohmann::json Answer = Printer.WaitForAnswer(ReceivedFd);
  if (Answer.contains("error")) {
    if (ReceivedFd != nullptr && *ReceivedFd >= 0) ::close(*ReceivedFd);
    const std::string Text = Answer.value("error", "");
    const std::string Class = Answer.value("class", "");
    if (Class == "EOfficeDocument") throw EOfficeDocument(Text);
    if (Class == "EOfficeConverter") throw EOfficeConverter(Text);
    if (Class == "EPdfError") throw EPdfError(Answer.value("code", 1));
    throw std::runtime_error(Text);
  }
  return Answer;
}

std::shared_ptr<const std::string> ReadAll(int Fd) {
  auto Bytes = std::make_shared<std::string>();
  char Buffer[65536];
  for (;;) {
    const ssize_t Got = ::read(Fd, Buffer, sizeof(Buffer));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) throw EPdfError(pdfFile);
    if (Got == 0) break;
    Bytes->append(Buffer, static_cast<size_t>(Got));
  }
  return Bytes;
}

std::string ExtensionOf(const std::string& FileName) {
  return std::filesystem::path(FileName).extension().string();
}

}  // namespace

namespace {

enum TJobEnd { jeNext, jeEnd };

// One job file, from its message to its result. The first job closes the
// sandbox's second stage on the document, or on the request's folder when
// the service will send more of its files; a later one must lie in that
// folder and gets a CPU allowance of its own.
TJobEnd RunOneJob(TRenderChannel& Channel, const std::string& Payload, int DocumentFd,
                  std::optional<std::string>& Granted) {
  const TUniqueFd Document(DocumentFd);
  const auto SendResult = [&](const nlohmann::json& Result) {
    Channel.Send(rmResult, Result.dump());
  };
  std::string FileName, Folder;
  std::unique_ptr<TRendererPrinter> Printer;
  std::optional<TCustomPaperSize> CustomPaper;
  TPrintLimits Limits;
  try {
    const nlohmann::json Job = nlohmann::json::parse(Payload);
    FileName = Job.at("file").get<std::string>();
    Folder = Job.value("folder", std::string());
    const int CpuSeconds = Job.value("cpu_seconds", 120);
    if (!Granted) {
      // The second stage: from here on only fonts and this document (or
      // the request's folder).
      const bool Trims = GetFileKind(ExtensionOf(FileName)) == fkWDOC;
      const TUniqueFd FolderFd(
          Folder.empty() ? -1 : ::open(Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!Folder.empty() && !FolderFd) throw std::runtime_error("the job folder cannot be opened");
      const TFileAccessRule Rule = Folder.empty() ? TFileAccessRule{DocumentFd, Trims}
                                                  : TFileAccessRule{FolderFd.Get(), false};
      RestrictRendererFiles({Rule}, static_cast<uint64_t>(Job.value("memory_mib", 1024)) << 20,
                            CpuSeconds, !Folder.empty());
      Granted = Folder;
    } else {
      if (Folder.empty() || Folder != *Granted)
        throw std::runtime_error("the file is not of this renderer's print request");
      AllowRendererCpuTime(CpuSeconds);
    }
    Printer = std::make_unique<TRendererPrinter>(PageSetupFromJson(Job.at("setup")), Channel);
    // PDF pages that print the same copied are placed, not drawn.
    Printer->SetPageCopierFactory(&OpenPdfPageCopier);
    if (const auto It = Job.find("limits"); It != Job.end()) Limits = PrintLimitsFromJson(*It);
    if (const auto It = Job.find("custom_paper"); It != Job.end() && It->is_array())
      CustomPaper.emplace(It->at(0).get<double>(), It->at(1).get<double>(),
                          static_cast<TPaperUnit>(It->at(2).get<int>()));
  } catch (const std::exception& E) {
    SendResult({{"error", std::string("The renderer could not start the job: ") + E.what()}});
    return jeEnd;
  }

  TFileKindHooks Hooks;
  Hooks.OnDuplexMessage = [&](const std::string& Text) {
    Ask(Channel, *Printer, {{"what", "duplex"}, {"text", Text}});
  };
  Hooks.OnPasswordDecryptionRequest = [&](const std::string& Encrypted) {
    return Ask(Channel, *Printer, {{"what", "password"}, {"encrypted", Encrypted}})
        .value("clear", std::string());
  };
  Hooks.OnConvertToPdf = [&](uint64_t Length, const std::string& Password) {
    int Fd = -1;
    Ask(Channel, *Printer, {{"what", "convert"}, {"length", Length}, {"password", Password}}, &Fd);
    if (Fd < 0) throw EPdfError(pdfFile);
    const TUniqueFd Pdf(Fd);
    return ReadAll(Pdf.Get());
  };
  try {
    const uint32_t JobId =
        PrintFileByKind(FileName, *Printer, Hooks, CustomPaper ? &*CustomPaper : nullptr, Limits);
    SendResult({{"job", JobId}});
  } catch (const std::exception& E) {
    // cairo's own words when an allocation failed.
    if (std::strcmp(E.what(), "out of memory") == 0) ::_exit(RendererOutOfMemoryExit);
    SendResult({{"error", E.what()}});
    // The process ends now: the printer object is not taken down (its
    // destructor would end an open document and wait for the service).
    (void)Printer.release();
    return jeEnd;
  }
  if (Folder.empty()) {
    (void)Printer.release();
    return jeEnd;
  }
  // Every document ended: the printer object goes before the next file.
  Printer.reset();
  return jeNext;
}

}  // namespace

int RunRendererJob(int ChannelFd) {
  TRenderChannel Channel(ChannelFd);
  std::optional<std::string> Granted;
  for (;;) {
    char Type = 0;
    std::string Payload;
    int DocumentFd = -1;
    // A service that stops, or a request with no file left, closes the
    // channel while this renderer waits.
    if (Channel.Receive(Type, Payload, DocumentFd) != TRenderChannel::rcPacket || Type != rmJob) {
      if (DocumentFd >= 0) ::close(DocumentFd);
      return 0;
    }
    if (RunOneJob(Channel, Payload, DocumentFd, Granted) == jeEnd) return 0;
  }
}

}  // namespace zelvio
