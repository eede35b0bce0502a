#pragma once
// The printable file kinds: the extension of a job file chooses the class
// that prints it on a spooler target when the printer is not in raw mode.
// PrintFileByKind is the one place that chooses.
//
// Threads: a print thread, with the job's own printer object.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printers/KorPrinters.h"
#include "printjobs/ClientPrintPrinterParser.h"
#include "printjobs/CustomPaperSize.h"
#include "printjobs/JobServices.h"
#include "printjobs/PrintLimits.h"

namespace zelvio {

class TKeptRenderer;

enum TFileKind {
  fkGeneric = 0,
  fkImage = 1,
  fkDocumentGeneric = 2,
  fkWPDF = 3,
  fkWTXT = 4,
  fkWXLS = 5,
  fkWDOC = 6,
  fkHTML = 7,
};

class TFileBase;

// What the program knows of one file kind: a row of the kinds table
// (FileBase.cpp), which every choice by extension reads.
struct TFileKindInfo {
  TFileKind Kind;
  // Lower case, with their dot; the generic kind (anything else) has none.
  std::vector<std::string> Extensions;
  // LibreOffice turns it into a PDF first (the policy's office documents).
  bool Office = false;
  // Decoded and drawn in a renderer, rather than handed to the print
  // system (HTML: Chromium lays it out and its PDF goes to CUPS).
  bool Drawn = false;
  // Finds what it uses beside it: the job's other entries are extracted.
  bool UsesResources = false;
  std::unique_ptr<TFileBase> (*Create)(const std::string& FileName, TPrinter& Printer) = nullptr;
};

// Extension: the text from the last dot of a file name (any letter case).
const TFileKindInfo& FileKindInfo(const std::string& Extension);
TFileKind GetFileKind(const std::string& Extension);
// The row of a file name's kind, by the extension of its last component.
const TFileKindInfo& FileKindOfName(const std::string& FileName);

using TOnConvertToPdf =
    std::function<std::shared_ptr<const std::string>(uint64_t Length, const std::string& Password)>;

// What a kind asks of whoever runs it; each may be unset.
struct TFileKindHooks {
  std::function<void(const std::string& Text)> OnDuplexMessage;
  TOnDecryptionRequestEvent OnPasswordDecryptionRequest;
  TOnConvertToPdf OnConvertToPdf;
  // Where a kind printed in the service has a document drawn (HTML's PDF).
  TKeptRenderer* Renderers = nullptr;
  // The service's boxes and converters (null: nobody is asked, nothing is
  // converted).
  const TJobServices* Services = nullptr;
};

class TFileBase {
 public:
  TFileBase(std::string FileName, TPrinter& Printer)
      : FileName(std::move(FileName)), Printer(Printer) {}
  virtual ~TFileBase() = default;
  TFileBase(const TFileBase&) = delete;
  TFileBase& operator=(const TFileBase&) = delete;

  // Prints the file; the spooler job identifier or 0.
  virtual uint32_t Print() = 0;

  // Shows the message between the two halves of a manual two-sided job.
  std::function<void(const std::string& Text)> OnDuplexMessage;
  TOnDecryptionRequestEvent OnPasswordDecryptionRequest;
  // What the file may ask of the decoders (pixels, words, lines, pages).
  TPrintLimits Limits;
  // Turns the first Length bytes of the job file (opened with Password when
  // not empty) into a PDF and returns its bytes; the office kinds use it.
  // Unset: the service's LibreOffice (Services.Office) converts here. A
  // renderer sets it to ask the service, which runs LibreOffice.
  TOnConvertToPdf OnConvertToPdf;
  // The service's boxes and converters; empty members: none.
  TJobServices Services;
  // Where a kind printed in the service has a document drawn (may be null:
  // it cannot).
  TKeptRenderer* Renderers = nullptr;
  void SetCustomPaper(const TCustomPaperSize& Paper) { CustomPaper = Paper; }

  const std::string FileName;
  TPrinter& Printer;

 protected:
  // The custom paper when one was given and both its sides are not 0.
  const TCustomPaperSize* CustomPaperInUse() const {
    return CustomPaper && CustomPaper->InUse() ? &*CustomPaper : nullptr;
  }

 private:
  std::optional<TCustomPaperSize> CustomPaper;
};

// Prints FileName by its kind on the printer as the target set it up,
// within Limits; returns the spooler job identifier CUPS gave the job it
// created, or 0 when the kind made none (or the print system refused it).
uint32_t PrintFileByKind(const std::string& FileName, TPrinter& Printer,
                         const TOnDecryptionRequestEvent& OnPasswordDecryptionRequest,
                         const TCustomPaperSize* CustomPaper, const TPrintLimits& Limits = {});

// The same with the hooks given (an unset duplex hook shows the box
// through TDuplexUtil, on the hooks' main thread and user interface).
uint32_t PrintFileByKind(const std::string& FileName, TPrinter& Printer,
                         const TFileKindHooks& Hooks, const TCustomPaperSize* CustomPaper,
                         const TPrintLimits& Limits = {});

// Whether the kind of FileName decodes and draws it (pictures, PDF, laid-out
// text, office documents) in a renderer, rather than handing it to the
// print system (HTML: Chromium lays it out and its PDF goes to CUPS).
bool KindDrawsFile(const std::string& FileName);

// The newest spooler job whose name contains the file name (without its
// folder); 0 when none. A diagnostic for tests: printing never uses it.
uint32_t FindSpoolerJobId(const std::string& FileName, TPrinter& Printer);

}  // namespace zelvio
