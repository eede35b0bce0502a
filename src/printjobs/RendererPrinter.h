#pragma once
// The printer object inside a renderer: its capabilities and settings are
// the page set-up the service sent, and each document it prints is a cairo
// PDF written to the channel (rmBeginDocument with the document's
// settings, rmData, rmEndDocument), which the service streams into one
// spooler job. The file kinds draw on it as on the service's own printer;
// a PDF job whose pages are copied rather than drawn (TPdfCopyTarget) sends
// the copier's document in place of the canvas's, with the same messages.
//
// Threads: the renderer's only thread.
#include <functional>
#include <memory>
#include <string>

#include "core/RenderChannel.h"
#include "printers/KorPrinters.h"
#include "printjobs/PdfPageCopier.h"
#include "printjobs/RenderProtocol.h"

namespace zelvio {

class TRendererPrinter : public TPrinter, public TPdfCopyTarget {
 public:
  using TCopierFactory =
      std::function<std::unique_ptr<TPdfPageCopier>(const TPdfSource&, const TPdfCopyBudgets&)>;
  // Channel: the renderer's end, borrowed for the printer's life.
  TRendererPrinter(TPageSetup Setup, TRenderChannel& Channel);
  ~TRendererPrinter() override;

  // How PDF documents are opened for copying (none: every page is drawn).
  void SetPageCopierFactory(TCopierFactory Factory) { CopierFactory = std::move(Factory); }
  std::unique_ptr<TPdfPageCopier> OpenPageCopier(const TPdfSource& Source,
                                                 const TPdfCopyBudgets& Budgets) override;
  void SetCopying(bool On) override { Copying = On; }
  TPdfPageSize SheetSize() const override { return Sheet; }
  // Raises EPrinter when the channel fails, as a failed drawing does.
  void SendCopiedDocument(TPdfPageCopier& Copier) override;

  bool PrinterSupportsDuplex() override { return Setup.SupportsDuplex; }
  // Waits for the service's answer to a message just sent; throws when the
  // service has gone.
  nlohmann::json WaitForAnswer(int* ReceivedFd = nullptr);

 protected:
  void DoBeginDoc() override;
  void DoBeginPage() override;
  void DoEndPage() override;
  int32_t DoEndDoc(bool Aborted) override;
  void DoEnumPrinters(TStringList& List) override;
  void DoEnumPapers(TStringList& List) override;
  void DoEnumBins(TStringList& List) override;
  int DoSetPrinter(const std::string& Name) override;
  int32_t DoGetCopies() override { return Copies; }
  void DoSetCopies(int32_t Count) override { Copies = Count; }
  TPrinterOrientation DoGetOrientation() override { return Orientation; }
  void DoSetOrientation(TPrinterOrientation Value) override { Orientation = Value; }
  std::string DoGetDefaultPaperName() override;
  std::string DoGetPaperName() override { return Paper; }
  void DoSetPaperName(const std::string& Name) override { Paper = Name; }
  std::string DoGetDefaultBinName() override { return Setup.DefaultBinName; }
  std::string DoGetBinName() override { return Bin; }
  void DoSetBinName(const std::string& Name) override;
  TDuplexOption DoGetDefaultDuplex() override { return Setup.DefaultDuplex; }
  int DoGetPaperRect(const std::string& Name, TPaperRect& Rect) override;
  TDuplexOption DoGetDuplex() override { return Duplex; }
  void DoSetDuplex(TDuplexOption Value) override {
    Duplex = Value == doDefault ? Setup.DefaultDuplex : Value;
  }
  bool DoGetCanRenderCopies() override { return Setup.CanRenderCopies; }
  int32_t DoGetXDPI() override { return RawMode() ? 72 : Setup.Xdpi; }
  int32_t DoGetYDPI() override { return RawMode() ? 72 : Setup.Ydpi; }

 private:
  struct TDocument;
  void CloseDocument();
  const TPageSetup Setup;
  TRenderChannel& Channel;
  std::string Paper;
  std::string Bin;
  TPrinterOrientation Orientation;
  TDuplexOption Duplex;
  int32_t Copies;
  std::unique_ptr<TDocument> Document;
  TCopierFactory CopierFactory;
  TPdfPageSize Sheet;  // the open page's, in points
  bool Copying = false;
};

}  // namespace zelvio
