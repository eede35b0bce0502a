#pragma once
// The printer object: the installed printers with the system default first,
// selection by name, raw or drawn documents, papers, trays, copies,
// orientation and two-sided printing. TPrinter keeps the state, the checks
// and the messages; a backend (TCupsPrinter) reaches the print system
// through the virtual hooks below. It has no lock: each object is used by
// one thread at a time (every print job has a fresh one, so that no job
// inherits another's settings; each page request has its own).
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvio {

// Every failure of the printer object and its backend.
class EPrinter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TDuplexOption { doDefault = 0, doSimplex = 1, doDuplexLongEdge = 2, doDuplexShortEdge = 3 };
enum TPrinterOrientation { orPortrait = 0, orLandscape = 1 };
enum TPrinterState { stUnknown = 0, stReady = 1, stPrinting = 2, stStopped = 3 };
enum TPrinterType { ptLocal = 0, ptNetwork = 1 };
enum TPrinterFlag {
  pfPrinting = 0,
  pfAborted = 1,
  pfDestroying = 2,
  pfPrintersValid = 3,
  pfRawMode = 4
};

struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TRect&) const = default;
};

struct TPaperRect {
  TRect PhysicalRect;  // the whole sheet
  TRect WorkRect;      // the printable area
  bool operator==(const TPaperRect&) const = default;
};

struct TPaperItem {
  std::string PaperName;  // at most 40 characters
  TPaperRect PaperRect;
};

// A list of names, each with the backend's numeric identifier (papers, bins).
class TStringList {
 public:
  void Add(std::string Name, int Id = 0) {
    Names.push_back(std::move(Name));
    Ids.push_back(Id);
  }
  void Clear() {
    Names.clear();
    Ids.clear();
  }
  int Count() const { return static_cast<int>(Names.size()); }
  bool Empty() const { return Names.empty(); }
  const std::string& operator[](int I) const { return Names[I]; }
  int Id(int I) const { return Ids[I]; }
  void SetId(int I, int Id) { Ids[I] = Id; }
  // Exact match; -1 when absent.
  int IndexOf(const std::string& Name) const;
  // Match without regard to ASCII letter case; -1 when absent.
  int IndexOfText(const std::string& Name) const;
  // Index of the first entry with this identifier; -1 when absent.
  int IndexOfId(int Id) const;
  const std::vector<std::string>& Strings() const { return Names; }

 private:
  std::vector<std::string> Names;
  std::vector<int> Ids;
};

class TPrinter;
class TPrinterCanvas;

// The papers of the selected printer, filled again whenever the selection
// changes; the built-in papers (printers/PaperNames.h) when the backend
// reports none.
class TPaperSize {
 public:
  explicit TPaperSize(TPrinter& Owner);

  const TStringList& SupportedPapers();
  std::string PaperName();
  void SetPaperName(const std::string& Name);
  std::string DefaultPaperName();
  TPaperRect PaperRect();
  TPaperRect PaperRectOf(const std::string& Name);
  bool UsingBuiltInPapers();

 private:
  void CheckSupportedPapers();
  TPrinter& Owner;
  int LastPrinterIndex = -2;
  TStringList Papers;
  bool BuiltIn = false;
  std::vector<TPaperItem> BuiltInPapers;
  int BuiltInIndex = 0;
};

// A PDF drawn elsewhere (by a renderer) on its way into one spooler job,
// begun by TPrinter::BeginPdfJob. Destroying an unfinished job cancels it.
class TPdfJob {
 public:
  virtual ~TPdfJob() = default;
  // The spooler job's identifier; 0 when the print system refused the job.
  virtual int32_t Id() const = 0;
  // Passes PDF bytes on; false once the print system stopped taking them.
  virtual bool Write(const void* Data, size_t Size) = 0;
  // Ends the document: the job's identifier, or 0 when the print system
  // refused it (the job is then cancelled).
  virtual int32_t Finish() = 0;
  // Cancels the job and removes its files from the print system.
  virtual void Cancel() = 0;
};

// Makes the drawing surface of a printer (the "canvas class").
using TPrinterCanvasClass = std::function<std::unique_ptr<TPrinterCanvas>(TPrinter&)>;

class TPrinter {
 public:
  TPrinter();
  virtual ~TPrinter();
  TPrinter(const TPrinter&) = delete;
  TPrinter& operator=(const TPrinter&) = delete;

  // Printer list and selection.
  const TStringList& Printers();
  int PrinterIndex();
  void SetPrinterIndex(int Index);
  std::string PrinterName();
  void SetPrinter(const std::string& Name);
  void Refresh();

  // Document.
  bool RawMode() const { return HasFlag(pfRawMode); }
  void SetRawMode(bool Value);
  std::string Title;
  // When not empty, the name the print system gives the job in place of
  // Title: a print job's own name, which the file kinds leave alone.
  std::string JobName;
  const std::string& DocumentName() const { return JobName.empty() ? Title : JobName; }
  std::string FileName;
  void BeginDoc();
  void NewPage();
  int32_t EndDoc();
  // Cancels the open document and ends it; returns its job identifier as EndDoc does.
  int32_t Abort();
  bool Write(const void* Buffer, int32_t Count, int32_t& Written);
  // Hands a whole file to the print system as one job, typed and converted
  // there, with the device settings (copies, paper, bin, duplex) and Title;
  // not in raw mode, not while a document is open. Returns the job
  // identifier; raises EPrinter with the print system's reason when the job
  // or its document is refused.
  int32_t PrintFile(const std::string& FileName);
  // Creates a spooler job for a ready PDF with the device settings
  // (copies, paper, bin, duplex) and Title; not in raw mode, not while a
  // document is open. A refused job has the identifier 0 and takes no
  // bytes.
  std::unique_ptr<TPdfJob> BeginPdfJob();
  // The newest job of the print system (finished ones included) whose name
  // contains Text; 0 when there is none or the print system does not answer
  // within its time limit. A diagnostic: printing never looks jobs up by
  // name (a document's job identifier comes from EndDoc or PrintFile).
  uint32_t FindJobIdByName(const std::string& Text) { return DoFindJobIdByName(Text); }
  TPrinterCanvas& Canvas();
  bool Printing() const { return HasFlag(pfPrinting); }
  bool Aborted() const { return HasFlag(pfAborted); }
  int32_t PageNumber() const { return PageNum; }
  void SetCanvasClass(TPrinterCanvasClass Class) { CanvasClass = std::move(Class); }

  // Geometry, in device pixels.
  int32_t XDPI() { return DoGetXDPI(); }
  int32_t YDPI() { return DoGetYDPI(); }
  int32_t PageWidth();
  int32_t PageHeight();

  // Papers.
  TPaperSize& PaperSize();
  // A paper size of the job's own, not one of the printer's named papers
  // (Name as the page gave it, the size in hundredths of a millimetre): the
  // print system is asked for exactly that size, and a printer that cannot
  // take it refuses the job (EPrinter) before it is created.
  void SetCustomPaper(const std::string& Name, int32_t WidthHmm, int32_t LengthHmm) {
    DoSetCustomPaper(Name, WidthHmm, LengthHmm);
  }

  // Device settings.
  int32_t Copies();
  void SetCopies(int32_t Count);
  TPrinterOrientation Orientation() { return DoGetOrientation(); }
  void SetOrientation(TPrinterOrientation Value) { DoSetOrientation(Value); }
  const TStringList& SupportedBins();
  std::string BinName() { return DoGetBinName(); }
  void SetBinName(const std::string& Name);
  std::string DefaultBinName() { return DoGetDefaultBinName(); }
  void RestoreDefaultBin() { DoRestoreDefaultBin(); }
  TDuplexOption Duplex() { return DoGetDuplex(); }
  void SetDuplex(TDuplexOption Value) { DoSetDuplex(Value); }
  virtual TDuplexOption DefaultDuplex() { return DoGetDefaultDuplex(); }

  // Information.
  TPrinterState PrinterState() { return DoGetPrinterState(); }
  TPrinterType PrinterType() { return DoGetPrinterType(); }
  bool CanPrint() { return DoGetCanPrint(); }
  bool CanRenderCopies() { return DoGetCanRenderCopies(); }
  // The selected printer prints on both sides (false when there is none).
  virtual bool PrinterSupportsDuplex() { return false; }
  // Why the print system refused the last document (EndDoc gave 0); empty
  // when it did not refuse one.
  virtual std::string RefusalText() const { return {}; }

  // Where the bin warning goes (standard error unless replaced).
  std::function<void(const std::string&)> OnDebugOutput;

 protected:
  friend class TPaperSize;

  // Backend hooks, with what the abstract printer does by itself.
  virtual void DoBeginDoc() {}
  virtual bool HasNewPageHook() const { return false; }
  virtual void DoNewPage() {}
  virtual void DoBeginPage() {}
  virtual void DoEndPage() {}
  virtual int32_t DoEndDoc(bool /*Aborted*/) { return 0; }
  virtual void DoAbort() {}
  virtual void DoResetPrintersList();
  virtual void DoResetFontsList() { Fonts.clear(); }
  virtual void DoEnumPrinters(TStringList& /*List*/) {}
  virtual void DoEnumFonts(std::vector<std::string>& /*List*/) {}
  virtual void DoEnumPapers(TStringList& /*List*/) {}
  virtual void DoEnumBins(TStringList& /*List*/) {}
  virtual void DoInitialization() {}
  virtual int DoSetPrinter(const std::string& /*Name*/) { return -1; }
  virtual int32_t DoGetCopies() { return 1; }
  virtual void DoSetCopies(int32_t /*Count*/) {}
  virtual TPrinterOrientation DoGetOrientation() { return orPortrait; }
  virtual void DoSetOrientation(TPrinterOrientation /*Value*/) {}
  virtual std::string DoGetDefaultPaperName() { return {}; }
  virtual std::string DoGetPaperName() { return {}; }
  virtual void DoSetPaperName(const std::string& /*Name*/) {}
  virtual void DoSetCustomPaper(const std::string& /*Name*/, int32_t /*WidthHmm*/,
                                int32_t /*LengthHmm*/) {}
  virtual std::string DoGetDefaultBinName() { return {}; }
  virtual std::string DoGetBinName() { return {}; }
  virtual TDuplexOption DoGetDefaultDuplex() { return doSimplex; }
  virtual void DoSetBinName(const std::string& Name);
  virtual int DoGetPaperRect(const std::string& /*Name*/, TPaperRect& /*Rect*/) { return -1; }
  virtual TPrinterState DoGetPrinterState() { return stUnknown; }
  virtual void DoDestroy();
  virtual TDuplexOption DoGetDuplex() { return doSimplex; }
  virtual void DoSetDuplex(TDuplexOption /*Value*/) {}
  virtual TPrinterType DoGetPrinterType() { return ptLocal; }
  virtual bool DoGetCanPrint() { return true; }
  virtual bool DoGetCanRenderCopies() { return true; }
  virtual int32_t DoGetXDPI() { return 1; }
  virtual int32_t DoGetYDPI() { return 1; }
  virtual TStringList& DoGetBins();
  virtual void DoRawModeChanging() {}
  virtual void DoPrinterSelected() {}
  virtual TPrinterCanvasClass DoGetDefaultCanvasClass();
  virtual void DoRestoreDefaultBin() { SetBinName(DefaultBinName()); }
  virtual bool DoWrite(const void* /*Buffer*/, int32_t /*Count*/, int32_t& Written) {
    Written = 0;
    return false;
  }
  // A backend that cannot print files as they are refuses them.
  virtual int32_t DoPrintFile(const std::string& FileName);
  virtual uint32_t DoFindJobIdByName(const std::string& /*Text*/) { return 0; }
  // A backend that finds printers on demand adds Name to the printer list
  // when the print system knows it; true when it did.
  virtual bool DoFindPrinter(const std::string& /*Name*/) { return false; }
  // A backend that cannot take PDF documents refuses them.
  virtual std::unique_ptr<TPdfJob> DoBeginPdfJob();

  // For backends and the destructor of the most derived class: runs the
  // destroy hook once (a backend calls it from its own destructor, so that
  // its hooks still work while an open document is aborted).
  void Destroy();

  bool HasFlag(TPrinterFlag Flag) const { return (Flags & (1u << Flag)) != 0; }
  void SetFlag(TPrinterFlag Flag, bool On) {
    if (On)
      Flags |= 1u << Flag;
    else
      Flags &= ~(1u << Flag);
  }
  void CheckPrinting(bool Value);
  void CheckRawMode(bool Value, const std::string& Message = {});
  // The canvas if it was created, else nullptr.
  TPrinterCanvas* CanvasIfCreated() { return CanvasObject.get(); }
  TStringList& PrintersList() { return PrinterList; }
  int StoredPrinterIndex() const { return Index; }

 private:
  void BeginPage();
  void EndPage();
  void SelectCurrentPrinterOrDefault();

  std::unique_ptr<TPrinterCanvas> CanvasObject;
  std::vector<std::string> Fonts;
  int32_t PageNum = 0;
  TStringList PrinterList;
  int Index = -1;
  std::unique_ptr<TPaperSize> PaperSizeObject;
  TPrinterCanvasClass CanvasClass;
  std::unique_ptr<TStringList> Bins;
  uint32_t Flags = 0;
  bool Destroyed = false;
};

}  // namespace zelvio
