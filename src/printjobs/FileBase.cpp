// The choice of a job file's kind, the one place that creates a kind, and
// the look-up of a job identifier by name.
#include "printjobs/FileBase.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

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
  return Dot == std::string::npos ? std::string() : Name.substr(Dot);
}

std::unique_ptr<TFileBase> CreateFileKind(const std::string& FileName, TPrinter& Printer) {
  const TFileKind Kind = GetFileKind(ExtensionOf(FileName));
  switch (Kind) {
    case fkImage:
      return std::make_unique<TFileImage>(FileName, Printer);
    case fkDocumentGeneric:
      return std::make_unique<TFileDocumentGeneric>(FileName, Printer);
    case fkGeneric:
      return std::make_unique<TFileGeneric>(FileName, Printer);
    case fkWPDF:
      return std::make_unique<TFileWPDF>(FileName, Printer);
    case fkWTXT:
      return std::make_unique<TFileWTXT>(FileName, Printer);
    case fkWXLS:
      return std::make_unique<TFileWXLS>(FileName, Printer);
    case fkWDOC:
      return std::make_unique<TFileWDOC>(FileName, Printer);
    case fkHTML:
      return std::make_unique<TFileHTML>(FileName, Printer);
  }
  throw std::logic_error("Unknown file kind");
}

}  // namespace

TFileKind GetFileKind(const std::string& Extension) {
  static const std::pair<const char*, TFileKind> Kinds[] = {
      {".bmp", fkImage},           {".xpm", fkImage},           {".ico", fkImage},
      {".jpg", fkImage},           {".jpeg", fkImage},          {".png", fkImage},
      {".pnm", fkImage},           {".pbm", fkImage},           {".pgm", fkImage},
      {".ppm", fkImage},           {".doc", fkDocumentGeneric}, {".docx", fkDocumentGeneric},
      {".rtf", fkDocumentGeneric}, {".xls", fkDocumentGeneric}, {".xlsx", fkDocumentGeneric},
      {".ppt", fkDocumentGeneric}, {".pps", fkDocumentGeneric}, {".pptx", fkDocumentGeneric},
      {".odt", fkDocumentGeneric}, {".wpdf", fkWPDF},           {".wtxt", fkWTXT},
      {".wxls", fkWXLS},           {".wdoc", fkWDOC},
  };
  const std::string Lower = AsciiLower(Extension);
  // HTML, laid out by Chromium.
  for (const char* Html : {".html", ".htm", ".whtml"})
    if (Lower == Html) return fkHTML;
  for (const auto& [Text, Kind] : Kinds)
    if (Lower == Text) return Kind;
  return fkGeneric;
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
  std::unique_ptr<TFileBase> File = CreateFileKind(FileName, Printer);
  if (CustomPaper != nullptr) File->SetCustomPaper(*CustomPaper);
  File->Limits = Limits;
  if (Hooks.OnDuplexMessage) {
    File->OnDuplexMessage = Hooks.OnDuplexMessage;
  } else {
    // The pause of a manual two-sided job: the box is shown by the main
    // thread while this (print) thread waits for it to close.
    auto Duplex = std::make_shared<TDuplexUtil>();
    File->OnDuplexMessage = [Duplex](const std::string& Text) { Duplex->ShowDuplexMessage(Text); };
  }
  if (Hooks.OnPasswordDecryptionRequest)
    File->OnPasswordDecryptionRequest = Hooks.OnPasswordDecryptionRequest;
  File->OnConvertToPdf = Hooks.OnConvertToPdf;
  // The identifier CUPS returned when the job was created; never looked up
  // by name, which could adopt another job.
  return File->Print();
}

bool KindDrawsFile(const std::string& FileName) {
  const TFileKind Kind = GetFileKind(ExtensionOf(FileName));
  return Kind != fkGeneric && Kind != fkHTML;
}

uint32_t FindSpoolerJobId(const std::string& FileName, TPrinter& Printer) {
  return Printer.FindJobIdByName(BaseName(FileName));
}

}  // namespace zelvio
