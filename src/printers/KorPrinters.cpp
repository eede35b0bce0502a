/*
 * Keeps the selected printer, its paper and the state of an open document, and leaves the device
 * work to the Do methods, some of which have plain defaults here. The printer list is read on
 * first use and again once pfPrintersValid is cleared; papers are cached per printer index. A
 * document runs from BeginDoc through NewPage to EndDoc or Abort, with pfPrinting set throughout,
 * and changes of printer, copies, bin or raw mode are refused meanwhile. Pages are drawn through a
 * canvas made on demand, while raw mode bars the canvas and sends bytes through Write.
 */
#include "printers/KorPrinters.h"

#include <cmath>
#include <iostream>

#include "core/KorUtils.h"
#include "printers/PaperNames.h"
#include "printers/PrinterCanvas.h"

namespace zelvio {

namespace {

// Replaces the first %s only; a pattern without one comes back unchanged.
std::string Format1(const char* Pattern, const std::string& Value) {
  std::string Text = Pattern;
  auto Pos = Text.find("%s");
  if (Pos != std::string::npos) Text.replace(Pos, 2, Value);
  return Text;
}

}  // namespace

// ---- TStringList

int TStringList::IndexOf(const std::string& Name) const {
  for (int I = 0; I < Count(); ++I)
    if (Names[I] == Name) return I;
  return -1;
}

// Ignores case for ASCII letters only, unlike IndexOf, which paper names go through and which
// wants an exact match.
int TStringList::IndexOfText(const std::string& Name) const {
  std::string Wanted = AsciiLower(Name);
  for (int I = 0; I < Count(); ++I)
    if (AsciiLower(Names[I]) == Wanted) return I;
  return -1;
}

int TStringList::IndexOfId(int Id) const {
  for (int I = 0; I < Count(); ++I)
    if (Ids[I] == Id) return I;
  return -1;
}

// ---- TPaperSize

TPaperSize::TPaperSize(TPrinter& Printer) : Owner(Printer) {}

// Refills the paper list when it is empty or the printer index has changed. With no index stored,
// the first printer is really selected before the backend is asked for its papers.
void TPaperSize::CheckSupportedPapers() {
  if (!Papers.Empty() && LastPrinterIndex == Owner.PrinterIndex()) return;
  if (Owner.StoredPrinterIndex() == -1 && Owner.Printers().Count() > 0) Owner.SetPrinterIndex(0);
  Papers.Clear();
  BuiltIn = false;
  Owner.DoEnumPapers(Papers);
  if (Papers.Empty()) {
    BuiltIn = true;
    BuiltInIndex = 0;
    BuiltInPapers.clear();
    // Built-in sizes are in points, 72 to the inch: a width of 612 at 300 dots per inch becomes
    // 612 * 300 / 72 = 2550 dots. BuiltInPapers and Papers are filled in the same order, since an
    // index found in one is used in the other.
    const double X = Owner.XDPI() / 72.0, Y = Owner.YDPI() / 72.0;
    for (const auto& Paper : zelvio::BuiltInPapers()) {
      TPaperItem Item;
      Item.PaperName = Paper.Name;
      Item.PaperRect.PhysicalRect = {0, 0, static_cast<int32_t>(std::lround(Paper.Width * X)),
                                     static_cast<int32_t>(std::lround(Paper.Height * Y))};
      Item.PaperRect.WorkRect = Item.PaperRect.PhysicalRect;
      BuiltInPapers.push_back(Item);
      Papers.Add(Paper.Name, 0);
    }
  }
  LastPrinterIndex = Owner.PrinterIndex();
}

const TStringList& TPaperSize::SupportedPapers() {
  CheckSupportedPapers();
  return Papers;
}

bool TPaperSize::UsingBuiltInPapers() {
  CheckSupportedPapers();
  return BuiltIn;
}

std::string TPaperSize::PaperName() {
  CheckSupportedPapers();
  if (BuiltIn) return BuiltInPapers[BuiltInIndex].PaperName;
  std::string Name = Owner.DoGetPaperName();
  return Name.empty() ? DefaultPaperName() : Name;
}

// The name must be in the list, letter case included. Setting the current paper again does not
// reach the backend.
void TPaperSize::SetPaperName(const std::string& Name) {
  CheckSupportedPapers();
  int I = Papers.IndexOf(Name);
  if (I < 0) throw EPrinter(Format1("Paper \"%s\" not supported!", Name));
  if (Name == PaperName()) return;
  if (BuiltIn)
    BuiltInIndex = I;
  else
    Owner.DoSetPaperName(Name);
}

std::string TPaperSize::DefaultPaperName() {
  CheckSupportedPapers();
  if (BuiltIn) return Papers[0];
  return Owner.DoGetDefaultPaperName();
}

TPaperRect TPaperSize::PaperRect() { return PaperRectOf(PaperName()); }

TPaperRect TPaperSize::PaperRectOf(const std::string& Name) {
  CheckSupportedPapers();
  int I = Papers.IndexOf(Name);
  if (I < 0) throw EPrinter(Format1("Paper \"%s\" not supported!", Name));
  TPaperRect Rect;
  if (BuiltIn) {
    Rect = BuiltInPapers[I].PaperRect;
    // Built-in rectangles are stored upright with their origin at 0, so swapping right and bottom
    // turns them. The swap works on a copy, leaving the stored paper as it was.
    if (Owner.Orientation() == orLandscape) {
      std::swap(Rect.PhysicalRect.Right, Rect.PhysicalRect.Bottom);
      std::swap(Rect.WorkRect.Right, Rect.WorkRect.Bottom);
    }
    return Rect;
  }
  if (Owner.DoGetPaperRect(Name, Rect) < 0)
    throw EPrinter(Format1("The paper \"%s\" has no defined rectangle!", Name));
  return Rect;
}

// ---- TPrinter

TPrinter::TPrinter() {
  OnDebugOutput = [](const std::string& Line) { std::cerr << Line << std::endl; };
}

// A derived class that needs its own overrides during teardown has to call Destroy in its own
// destructor, as they are out of reach here; this second call then returns at once.
TPrinter::~TPrinter() { Destroy(); }

void TPrinter::Destroy() {
  if (Destroyed) return;
  Destroyed = true;
  // From here on Printers() returns the list as it stands instead of asking the backend again.
  SetFlag(pfDestroying, true);
  DoDestroy();
}

// An open document is aborted first, because ending it still uses the canvas released below.
void TPrinter::DoDestroy() {
  if (Printing()) {
    try {
      Abort();
    } catch (const std::exception&) {
      // The document is lost either way; destruction goes on.
    }
  }
  Bins.reset();
  CanvasObject.reset();
  PaperSizeObject.reset();
  PrinterList.Clear();
  Fonts.clear();
}

// Value is the state the caller needs, not the one it fears: CheckPrinting(false) throws while a
// document is open.
void TPrinter::CheckPrinting(bool Value) {
  if (Printing() != Value)
    throw EPrinter(Value ? "Printer is not printing" : "Printer is printing");
}

void TPrinter::CheckRawMode(bool Value, const std::string& Message) {
  if (RawMode() != Value) {
    if (!Message.empty()) throw EPrinter(Message);
    throw EPrinter(Value ? "Printer is not in Raw Mode" : "Printer is in Raw Mode");
  }
}

void TPrinter::DoResetPrintersList() { SetFlag(pfPrintersValid, false); }

const TStringList& TPrinter::Printers() {
  if (!HasFlag(pfPrintersValid) && !HasFlag(pfDestroying)) {
    PrinterList.Clear();
    DoEnumPrinters(PrinterList);
    // Set before a printer is selected: SetPrinter calls Printers() again, which would otherwise
    // enumerate without end.
    SetFlag(pfPrintersValid, true);
    if (PrinterList.Count() > 0 && Index == -1) SelectCurrentPrinterOrDefault();
    DoInitialization();
  }
  return PrinterList;
}

void TPrinter::SelectCurrentPrinterOrDefault() { SetPrinter(PrinterList[0]); }

// Gives 0 when no index is stored but printers exist, so callers see the first printer as current;
// -1 remains only for an empty list.
int TPrinter::PrinterIndex() {
  if (Index == -1 && Printers().Count() > 0) return 0;
  return Index;
}

void TPrinter::SetPrinterIndex(int NewIndex) {
  if (NewIndex == Index) return;
  CheckPrinting(false);
  int Count = Printers().Count();
  if (Count == 0) throw EPrinter("No printers defined!");
  if (NewIndex == -1)
    SetPrinter("*");
  else if (NewIndex < -1 || NewIndex >= Count)
    throw EPrinter("Printer index out of range!");
  else
    SetPrinter(PrinterList[NewIndex]);
  DoResetFontsList();
}

std::string TPrinter::PrinterName() {
  int I = PrinterIndex();
  if (I < 0 || I >= Printers().Count()) return {};
  return PrinterList[I];
}

// "*" rereads the list and takes its first entry, an empty name keeps the selection, and other
// names are looked up without regard to ASCII case. DoPrinterSelected runs in each case that does
// not throw.
void TPrinter::SetPrinter(const std::string& Name) {
  CheckPrinting(false);
  if (Name == "*") {
    int Old = Index;
    // Cleared first so that Refresh has no former printer to select again.
    Index = -1;
    Refresh();
    if (Printers().Count() > 0) {
      if (DoSetPrinter(PrinterList[0]) != 0) {
        if (Old >= 0 && Old < PrinterList.Count()) Index = DoSetPrinter(PrinterList[Old]);
        throw EPrinter("Unable to set default printer!");
      }
      Index = 0;
    }
  } else if (!Name.empty()) {
    int Found = Printers().Count() > 0 ? PrinterList.IndexOfText(Name) : -1;
    // A printer not listed yet may be found now (a printer object of a job
    // lists only the default until a queue is asked for).
    if (Found < 0 && DoFindPrinter(Name)) Found = PrinterList.IndexOfText(Name);
    // An unknown name has Found = -1 and still goes to DoSetPrinter while some printer is
    // selected; a negative result then throws and leaves Index as it was.
    if (Printers().Count() > 0 && Found != Index) {
      int Result = DoSetPrinter(Name);
      if (Result < 0) throw EPrinter(Format1("Printer \"%s\" doesn't exist.", Name));
      Index = Result;
    }
  }
  DoPrinterSelected();
}

void TPrinter::Refresh() {
  CheckPrinting(false);
  // Remembered by name, since the same index may mean another printer in the new list.
  std::string Selected = Index >= 0 && Index < PrinterList.Count() ? PrinterList[Index] : "";
  DoResetPrintersList();
  PrinterList.Clear();
  DoResetFontsList();
  Printers();
  // With -1 stored, SetPrinter selects the printer anew even if its position is unchanged. If the
  // name is gone, Found is -1 as well, so nothing is selected and nothing thrown.
  Index = -1;
  if (!Selected.empty()) SetPrinter(Selected);
}

void TPrinter::SetRawMode(bool Value) {
  if (Value == RawMode()) return;
  CheckPrinting(false);
  // Called before the flag changes, so the hook still sees the old mode.
  DoRawModeChanging();
  SetFlag(pfRawMode, Value);
}

void TPrinter::BeginDoc() {
  CheckPrinting(false);
  // Has to come before pfPrinting is set, as SetPrinterIndex refuses to work during a document.
  if (Index == -1 && Printers().Count() > 0) SetPrinterIndex(0);
  SetFlag(pfPrinting, true);
  SetFlag(pfAborted, false);
  PageNum = 0;
  try {
    if (!RawMode()) {
      Canvas().Refresh();
      Canvas().SetPageNumber(0);
    }
    DoBeginDoc();
    BeginPage();
    if (!RawMode()) {
      Canvas().SetFontResolution(YDPI());
      Canvas().SetFontXResolution(XDPI());
    }
  } catch (...) {
    // A document that could not begin is not open.
    SetFlag(pfPrinting, false);
    PageNum = 0;
    throw;
  }
}

void TPrinter::BeginPage() {
  ++PageNum;
  if (!RawMode()) Canvas().NewPage();
  DoBeginPage();
}

void TPrinter::EndPage() {
  // Uses CanvasObject directly, because Canvas() would create a canvas just to close its page.
  if (!RawMode() && CanvasObject) CanvasObject->EndPage();
  DoEndPage();
}

void TPrinter::NewPage() {
  CheckPrinting(true);
  // Without a hook of its own the backend gets an end and a begin; with one, DoNewPage covers
  // both. PageNum grows by one either way.
  if (!HasNewPageHook()) {
    EndPage();
    BeginPage();
    return;
  }
  ++PageNum;
  if (!RawMode()) Canvas().NewPage();
  DoNewPage();
}

int32_t TPrinter::EndDoc() {
  CheckPrinting(true);
  int32_t JobId = 0;
  try {
    EndPage();
    if (!RawMode() && CanvasObject) CanvasObject->EndDoc();
    // The flags are cleared only after this call, which needs to know whether the document was
    // aborted. A failure clears them too, so the next BeginDoc is not refused.
    JobId = DoEndDoc(Aborted());
  } catch (...) {
    SetFlag(pfPrinting, false);
    SetFlag(pfAborted, false);
    PageNum = 0;
    throw;
  }
  SetFlag(pfPrinting, false);
  SetFlag(pfAborted, false);
  PageNum = 0;
  return JobId;
}

int32_t TPrinter::Abort() {
  CheckPrinting(true);
  DoAbort();
  // Set before EndDoc, which hands it on to DoEndDoc.
  SetFlag(pfAborted, true);
  return EndDoc();
}

bool TPrinter::Write(const void* Buffer, int32_t Count, int32_t& Written) {
  // Zeroed before the check, so the caller reads 0 even when the mode is wrong and this throws.
  Written = 0;
  CheckRawMode(true);
  return DoWrite(Buffer, Count, Written);
}

int32_t TPrinter::PrintFile(const std::string& FileName) {
  CheckPrinting(false);
  CheckRawMode(false);
  return DoPrintFile(FileName);
}

int32_t TPrinter::DoPrintFile(const std::string& FileName) {
  throw EPrinter("This printer cannot print the file \"" + FileName + "\" as it is");
}

namespace {
// What a backend without PDF jobs hands out: a job refused at once.
class TRefusedPdfJob : public TPdfJob {
 public:
  int32_t Id() const override { return 0; }
  // False tells the caller that no data is taken.
  bool Write(const void*, size_t) override { return false; }
  int32_t Finish() override { return 0; }
  void Cancel() override {}
};
}  // namespace

std::unique_ptr<TPdfJob> TPrinter::DoBeginPdfJob() { return std::make_unique<TRefusedPdfJob>(); }

std::unique_ptr<TPdfJob> TPrinter::BeginPdfJob() {
  CheckPrinting(false);
  CheckRawMode(false);
  return DoBeginPdfJob();
}

TPrinterCanvasClass TPrinter::DoGetDefaultCanvasClass() {
  return [](TPrinter& Owner) { return std::make_unique<TPrinterCanvas>(Owner); };
}

TPrinterCanvas& TPrinter::Canvas() {
  CheckRawMode(false, "Canvas not allowed in Raw Mode");
  if (!CanvasObject) {
    // CanvasClass is consulted only while no canvas exists; one already made stays in use.
    TPrinterCanvasClass Class = CanvasClass ? CanvasClass : DoGetDefaultCanvasClass();
    if (!Class) throw EPrinter("Canvas Class not defined.");
    CanvasObject = Class(*this);
  }
  return *CanvasObject;
}

// Width of the work area, not of the sheet; 0 without printers, where asking for a paper could
// throw.
int32_t TPrinter::PageWidth() {
  if (Printers().Count() == 0) return 0;
  TRect R = PaperSize().PaperRect().WorkRect;
  return R.Right - R.Left;
}

int32_t TPrinter::PageHeight() {
  if (Printers().Count() == 0) return 0;
  TRect R = PaperSize().PaperRect().WorkRect;
  return R.Bottom - R.Top;
}

TPaperSize& TPrinter::PaperSize() {
  if (!PaperSizeObject) PaperSizeObject = std::make_unique<TPaperSize>(*this);
  return *PaperSizeObject;
}

int32_t TPrinter::Copies() { return std::max<int32_t>(1, DoGetCopies()); }

void TPrinter::SetCopies(int32_t Count) {
  CheckPrinting(false);
  // Counts below 1 are raised to 1 rather than refused.
  if (Count < 1) Count = 1;
  if (Printers().Count() == 0) throw EPrinter("No printers found.");
  DoSetCopies(Count);
}

// Refills the same list on each call, so a reference from SupportedBins shows the newest contents.
TStringList& TPrinter::DoGetBins() {
  if (!Bins) Bins = std::make_unique<TStringList>();
  Bins->Clear();
  DoEnumBins(*Bins);
  return *Bins;
}

const TStringList& TPrinter::SupportedBins() { return DoGetBins(); }

void TPrinter::SetBinName(const std::string& Name) {
  CheckPrinting(false);
  DoSetBinName(Name);
}

// The default selects nothing: it only warns, and only if the printer has bins and OnDebugOutput
// is set.
void TPrinter::DoSetBinName(const std::string& Name) {
  if (!SupportedBins().Empty() && OnDebugOutput)
    OnDebugOutput(Format1("Warning: bin %s is not allowed", Name));
}

}  // namespace zelvio
