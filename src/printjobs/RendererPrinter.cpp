/*
 * Draws a print job with cairo into a PDF and streams its bytes to the service in data packets,
 * between a begin message with the settings and an end message answered with the spooler job.
 * Capability queries are answered from the page set-up received at construction. DoBeginDoc opens
 * the one TDocument, DoBeginPage sizes and maps each page, DoEndPage emits it, and DoEndDoc closes
 * the surface before it asks for the job number. In copying mode the surface's output is discarded
 * and SendCopiedDocument fills the same stream.
 */
#include "printjobs/RendererPrinter.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <stdexcept>

#include "printers/PrinterCanvas.h"

namespace zelvio {

namespace {
constexpr size_t DataChunk = 64 * 1024;
}

// The open document: its cairo PDF surface, whose output goes to the
// channel in chunks (or nowhere once a copied document took its place).
struct TRendererPrinter::TDocument {
  TRenderChannel& Channel;
  std::string Pending;
  bool Failed = false;
  bool Copied = false;
  cairo_surface_t* Surface = nullptr;
  cairo_t* Context = nullptr;

  // Cairo keeps the address of this object as its closure, so it must stay in place until the
  // surface is finished.
  explicit TDocument(TRenderChannel& C) : Channel(C) {}
  // Sends what is pending in packets of at most DataChunk bytes (cairo
  // may write a picture's whole stream at once).
  void Flush() {
    // With 150000 bytes pending this sends 65536, 65536 and 18928. A failed send stops the loop
    // for good: Failed is never reset, and later bytes are dropped.
    for (size_t At = 0; At < Pending.size() && !Failed; At += DataChunk)
      Failed = !Channel.Send(rmData, Pending.data() + At, std::min(DataChunk, Pending.size() - At));
    Pending.clear();
  }
  static cairo_status_t Write(void* Closure, const unsigned char* Data, unsigned int Length) {
    auto* D = static_cast<TDocument*>(Closure);
    // Success without storing anything: cairo's own PDF must not mix with the copier's bytes in
    // the stream.
    if (D->Copied) return CAIRO_STATUS_SUCCESS;
    D->Pending.append(reinterpret_cast<const char*>(Data), Length);
    if (D->Pending.size() >= DataChunk) D->Flush();
    return D->Failed ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
  }
};

// Setup is declared first in the class, so the current settings can be initialised from it. A copy
// count of 0 or less becomes 1.
TRendererPrinter::TRendererPrinter(TPageSetup PageSetup, TRenderChannel& Chan)
    : Setup(std::move(PageSetup)),
      Channel(Chan),
      Paper(Setup.PaperName),
      Bin(Setup.BinName),
      Orientation(Setup.Orientation),
      Duplex(Setup.Duplex),
      Copies(std::max(1, Setup.Copies)) {}

TRendererPrinter::~TRendererPrinter() {
  // Runs here, while this class's overrides can still be reached; in the base destructor virtual
  // calls would no longer arrive here. CloseDocument then does nothing if the document is already
  // gone.
  Destroy();
  CloseDocument();
}

void TRendererPrinter::DoEnumPrinters(TStringList& List) {
  if (!Setup.PrinterName.empty()) List.Add(Setup.PrinterName);
}

int TRendererPrinter::DoSetPrinter(const std::string& Name) {
  return !Setup.PrinterName.empty() && PrintersList().IndexOfText(Name) == 0 ? 0 : -1;
}

void TRendererPrinter::DoEnumPapers(TStringList& List) {
  for (size_t I = 0; I < Setup.Papers.size(); ++I)
    List.Add(Setup.Papers[I].Name, static_cast<int>(I));
}

std::string TRendererPrinter::DoGetDefaultPaperName() {
  // Without a named paper the first listed one is the default; with no papers either, the result
  // is empty.
  return Setup.PaperName.empty() && !Setup.Papers.empty() ? Setup.Papers[0].Name : Setup.PaperName;
}

int TRendererPrinter::DoGetPaperRect(const std::string& Name, TPaperRect& Rect) {
  for (const auto& P : Setup.Papers)
    if (P.Name == Name) {
      // Both orientations come ready from the set-up, so nothing is swapped here. An unknown name
      // gives -1 and leaves Rect untouched.
      Rect = Orientation == orLandscape ? P.Landscape : P.Portrait;
      return 0;
    }
  return -1;
}

void TRendererPrinter::DoEnumBins(TStringList& List) {
  for (size_t I = 0; I < Setup.Bins.size(); ++I) List.Add(Setup.Bins[I], static_cast<int>(I));
}

void TRendererPrinter::DoSetBinName(const std::string& Name) {
  // Only a bin listed in the set-up is stored here; other names go to the base class.
  if (std::find(Setup.Bins.begin(), Setup.Bins.end(), Name) == Setup.Bins.end()) {
    TPrinter::DoSetBinName(Name);
    return;
  }
  Bin = Name;
}

nlohmann::json TRendererPrinter::WaitForAnswer(int* ReceivedFd) {
  char Type = 0;
  std::string Payload;
  int Fd = -1;
  if (Channel.Receive(Type, Payload, Fd) != TRenderChannel::rcPacket || Type != rmAnswer)
    throw std::runtime_error("The service did not answer the renderer");
  // The descriptor passes to a caller that asked for one; otherwise it is closed here so that it
  // does not leak.
  if (ReceivedFd != nullptr)
    *ReceivedFd = Fd;
  else if (Fd >= 0)
    TRenderChannel(Fd).Close();
  return nlohmann::json::parse(Payload);
}

void TRendererPrinter::DoBeginDoc() {
  // A document still open is finished first, so that its last bytes precede the new begin message.
  CloseDocument();
  TDocumentSettings S;
  S.Title = Title;
  S.PaperName = PaperSize().PaperName();
  S.Orientation = Orientation;
  S.BinName = Bin;
  S.Duplex = Duplex;
  S.Copies = Copies;
  // Must go out before the surface exists, as cairo may write PDF bytes from then on.
  Channel.Send(rmBeginDocument, DocumentSettingsToJson(S).dump());
  Document = std::make_unique<TDocument>(Channel);
  // Fixed for the whole document: SetCopying has to be called before the document begins.
  Document->Copied = Copying;
  const TPaperRect Rect = PaperSize().PaperRect();
  // Dots to points: 5100 dots at 600 dpi give 5100 * 72 / 600 = 612. The lower bound of 1 keeps an
  // empty rectangle from making a surface without area.
  const double W = Rect.PhysicalRect.Right * 72.0 / XDPI(),
               H = Rect.PhysicalRect.Bottom * 72.0 / YDPI();
  Document->Surface = cairo_pdf_surface_create_for_stream(&TDocument::Write, Document.get(),
                                                          std::max(W, 1.0), std::max(H, 1.0));
  Document->Context = cairo_create(Document->Surface);
  Canvas().SetDrawingHandle(Document->Context);
}

void TRendererPrinter::DoBeginPage() {
  if (!Document) return;
  // Each page takes the paper and orientation set at this moment.
  const TPaperRect Rect = PaperSize().PaperRect();
  const double X = XDPI(), Y = YDPI();
  Sheet = {std::max(1.0, Rect.PhysicalRect.Right * 72.0 / X),
           std::max(1.0, Rect.PhysicalRect.Bottom * 72.0 / Y)};
  // Cairo applies a new size only if it is set before anything is drawn on the page.
  cairo_pdf_surface_set_size(Document->Surface, Sheet.Width, Sheet.Height);
  // The context keeps its matrix between pages; without this reset the scales would multiply.
  // After the scale the canvas draws in printer dots, and the translation, in dots too, puts its
  // origin at the work area's corner: a left edge of 100 dots at 600 dpi lies 12 points in.
  cairo_identity_matrix(Document->Context);
  cairo_scale(Document->Context, 72.0 / X, 72.0 / Y);
  cairo_translate(Document->Context, Rect.WorkRect.Left, Rect.WorkRect.Top);
}

void TRendererPrinter::DoEndPage() {
  if (Document) cairo_show_page(Document->Context);
}

std::unique_ptr<TPdfPageCopier> TRendererPrinter::OpenPageCopier(const TPdfSource& Source,
                                                                 const TPdfCopyBudgets& Budgets) {
  return CopierFactory ? CopierFactory(Source, Budgets) : nullptr;
}

void TRendererPrinter::SendCopiedDocument(TPdfPageCopier& Copier) {
  if (!Document || !Document->Copied) throw EPrinter("Printer is not printing");
  TDocument& D = *Document;
  Copier.WriteDocument([&D](const char* Data, size_t Length) {
    D.Pending.append(Data, Length);
    if (D.Pending.size() >= DataChunk) D.Flush();
    // False tells the copier that the channel has failed.
    return !D.Failed;
  });
  // Sends the tail that never reached DataChunk.
  D.Flush();
  if (D.Failed) throw EPrinter(cairo_status_to_string(CAIRO_STATUS_WRITE_ERROR));
}

void TRendererPrinter::CloseDocument() {
  if (!Document) return;
  // The canvas lets go of the context before it is destroyed.
  if (TPrinterCanvas* C = CanvasIfCreated()) C->SetDrawingHandle(nullptr);
  cairo_destroy(Document->Context);
  // Finishing the surface writes the rest of the PDF.
  cairo_surface_finish(Document->Surface);
  cairo_surface_destroy(Document->Surface);
  // Finishing has just called Write, which may leave less than a chunk pending; the TDocument may
  // go only after this.
  Document->Flush();
  Document.reset();
}

int32_t TRendererPrinter::DoEndDoc(bool Aborted) {
  // Comes first so that all data precedes the end message.
  CloseDocument();
  // The service ends (or, aborted, cancels) the spooler job and names it.
  Channel.Send(rmEndDocument, nlohmann::json{{"aborted", Aborted}}.dump());
  const nlohmann::json Answer = WaitForAnswer();
  return Answer.value("job", 0);
}

}  // namespace zelvio
