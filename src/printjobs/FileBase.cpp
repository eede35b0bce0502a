// The table of job file kinds, the one place that creates a kind, and the
// look-up of a job identifier by name.
#include "printjobs/FileBase.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/KorUtils.h"
#include "printjobs/DuplexUtil.h"
#include "printjobs/FileDocumentGeneric.h"
#include "printjobs/FileGeneric.h"
#include "printjobs/FileHTML.h"
#include "printjobs/FileImage.h"
#include "printjobs/FileWDOC.h"
#include "printjobs/FileWPDF.h"
#include "printjobs/FileWTXT.h"
#include "printjobs/FileWXLS.h"

namespace zelvio {

namespace {

std::string BaseName(const std::string& FileName) {
  return std::filesystem::path(FileName).filename().string();
}

// The text from the last dot of the file name (not of its folders).
std::string ExtensionOf(const std::string& FileName) {
  const std::string Name = BaseName(FileName);
  const auto Dot = Name.rfind('.');
  // The dot stays in the result, as the table in GetFileKind expects. A name without a dot gives
  // an empty extension, which ends up as fkGeneric.
  return Dot == std::string::npos ? std::string() : Name.substr(Dot);
}

template <class TKind>
std::unique_ptr<TFileBase> Make(const std::string& FileName, TPrinter& Printer) {
  return std::make_unique<TKind>(FileName, Printer);
}

// The kinds of job file; anything else is generic (the print system's own
// filters take it).
const std::vector<TFileKindInfo>& FileKinds() {
  static const std::vector<TFileKindInfo> Kinds = {
      // Kind, extensions, office, drawn, uses resources, class.
      {fkGeneric, {}, false, false, false, Make<TFileGeneric>},
      {fkImage,
       {".bmp", ".xpm", ".ico", ".jpg", ".jpeg", ".png", ".pnm", ".pbm", ".pgm", ".ppm"},
       false,
       true,
       false,
       Make<TFileImage>},
      {fkDocumentGeneric,
       {".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pps", ".pptx", ".odt"},
       true,
       true,
       false,
       Make<TFileDocumentGeneric>},
      {fkWPDF, {".wpdf"}, false, true, false, Make<TFileWPDF>},
      {fkWTXT, {".wtxt"}, false, true, false, Make<TFileWTXT>},
      {fkWXLS, {".wxls"}, true, true, false, Make<TFileWXLS>},
      {fkWDOC, {".wdoc"}, true, true, false, Make<TFileWDOC>},
      // HTML, laid out by Chromium.
      {fkHTML, {".html", ".htm", ".whtml"}, false, false, true, Make<TFileHTML>},
  };
  return Kinds;
}

}  // namespace

const TFileKindInfo& FileKindInfo(const std::string& Extension) {
  const std::string Lower = AsciiLower(Extension);
  const auto& Kinds = FileKinds();
  for (const auto& Kind : Kinds)
    for (const auto& Text : Kind.Extensions)
      if (Lower == Text) return Kind;
  return Kinds.front();
}

TFileKind GetFileKind(const std::string& Extension) { return FileKindInfo(Extension).Kind; }

const TFileKindInfo& FileKindOfName(const std::string& FileName) {
  return FileKindInfo(ExtensionOf(FileName));
}

uint32_t PrintFileByKind(const std::string& FileName, TPrinter& Printer,
                         const TOnDecryptionRequestEvent& OnPasswordDecryptionRequest,
                         const TCustomPaperSize* CustomPaper, const TPrintLimits& Limits) {
  TFileKindHooks Hooks;
  Hooks.OnPasswordDecryptionRequest = OnPasswordDecryptionRequest;
  return PrintFileByKind(FileName, Printer, Hooks, CustomPaper, Limits);
}

uint32_t PrintFileByKind(const std::string& FileName, TPrinter& Printer,
                         const TFileKindHooks& Hooks, const TCustomPaperSize* CustomPaper,
                         const TPrintLimits& Limits) {
  std::unique_ptr<TFileBase> File = FileKindOfName(FileName).Create(FileName, Printer);
  if (CustomPaper != nullptr) File->SetCustomPaper(*CustomPaper);
  File->Limits = Limits;
  if (Hooks.OnDuplexMessage) {
    File->OnDuplexMessage = Hooks.OnDuplexMessage;
  } else {
    // The pause of a manual two-sided job: the box is shown by the main
    // thread while this (print) thread waits for it to close.
    auto Duplex = Hooks.Services != nullptr
                      ? std::make_shared<TDuplexUtil>(Hooks.Services->Main, Hooks.Services->Ui)
                      : std::make_shared<TDuplexUtil>();
    File->OnDuplexMessage = [Duplex](const std::string& Text) { Duplex->ShowDuplexMessage(Text); };
  }
  if (Hooks.OnPasswordDecryptionRequest)
    File->OnPasswordDecryptionRequest = Hooks.OnPasswordDecryptionRequest;
  File->OnConvertToPdf = Hooks.OnConvertToPdf;
  File->Renderers = Hooks.Renderers;
  if (Hooks.Services != nullptr) File->Services = *Hooks.Services;
  // The identifier CUPS returned when the job was created; never looked up
  // by name, which could adopt another job.
  return File->Print();
}

bool KindDrawsFile(const std::string& FileName) { return FileKindOfName(FileName).Drawn; }

uint32_t FindSpoolerJobId(const std::string& FileName, TPrinter& Printer) {
  // The kinds title their job with the file name without its folder, so the same base name is what
  // has to be searched for.
  return Printer.FindJobIdByName(BaseName(FileName));
}

}  // namespace zelvio
