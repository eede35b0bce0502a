// TCupsPrinter: the printer object's hooks carried out with libcups, and the
// PDF canvas documents drawn with cairo. The job options are in
// CupsJobOptions.cpp, the lpoptions writer in CupsLpOptions.cpp.
#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "core/KorUtils.h"
#include "core/UniqueFd.h"
#include "core/Utf8.h"
#include "platform/linux/cups/CupsIpp.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "platform/linux/cups/CupsPrinterState.h"
#include "printers/PrinterCanvas.h"

namespace zelvio {

namespace {

// A title of at most 255 bytes, cut at a UTF-8 character boundary (longer
// titles break the server's response).
std::string JobTitle(const std::string& Title) {
  const std::string Result = Title.empty() ? "Untitled" : Title;
  return Result.substr(0, Utf8CutLength(Result, 255));
}

// A media source keyword as a person reads it: "by-pass-tray" becomes
// "Bypass Tray", "tray-2" "Tray 2".
std::string ReadableSource(const std::string& Keyword) {
  // Keywords the loop below would spell badly: "auto" would stay "Auto" and "by-pass-tray" would
  // become "By Pass Tray".
  static const std::pair<const char*, const char*> Known[] = {
      {"auto", "Automatic"}, {"by-pass-tray", "Bypass Tray"}, {"large-capacity", "Large Capacity"}};
  for (const auto& [Key, Name] : Known)
    if (Keyword == Key) return Name;
  std::string Result;
  bool WordStart = true;
  for (char C : Keyword) {
    if (C == '-' || C == '_') {
      Result += ' ';
      WordStart = true;
    } else {
      // The cast to unsigned char matters: toupper is undefined for the negative values that bytes
      // above 127 have where char is signed.
      Result += WordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(C))) : C;
      WordStart = false;
    }
  }
  return Result;
}

// An inch is 2540 hundredths of a millimetre, so an A4 width of 21000 at 600 dpi is 4960.6,
// rounded to 4961 pixels.
int32_t ToPixels(double HundredthsMm, int Dpi) {
  return static_cast<int32_t>(std::lround(HundredthsMm * Dpi / 2540.0));
}

// The numbers are those kept in DevMode->Duplex and DefaultDuplex: 1 one-sided, 2 long edge, 3
// short edge. A missing or unknown keyword gives 0, which DuplexFromDevice reads as simplex.
int DuplexFromSides(const char* Sides) {
  if (Sides == nullptr) return 0;
  std::string S = Sides;
  if (S == "one-sided") return 1;
  if (S == "two-sided-long-edge") return 2;
  if (S == "two-sided-short-edge") return 3;
  return 0;
}

}  // namespace

// The device value names the edge of the upright sheet, the option the edge as the reader sees the
// page. In landscape the two are swapped, so device value 2 reads as doDuplexShortEdge.
TDuplexOption DuplexFromDevice(int DeviceValue, bool Landscape) {
  switch (DeviceValue) {
    case 2:
      return Landscape ? doDuplexShortEdge : doDuplexLongEdge;
    case 3:
      return Landscape ? doDuplexLongEdge : doDuplexShortEdge;
    default:
      return doSimplex;
  }
}

// The inverse of DuplexFromDevice for values 2 and 3, given the same orientation: long edge in
// landscape is stored as 3 and read back as long edge. Whatever else comes in is stored as 1.
int DuplexToDevice(TDuplexOption Option, bool Landscape) {
  switch (Option) {
    case doDuplexLongEdge:
      return Landscape ? 3 : 2;
    case doDuplexShortEdge:
      return Landscape ? 2 : 3;
    default:
      return 1;
  }
}

// Without Limits there is no Clock, and requests go over libcups's default connection with no
// limit of ours. OnDemand makes the list start with the default queue alone and lets DoFindPrinter
// add others by name.
TCupsPrinter::TCupsPrinter(std::optional<TRequestLimits> Limits, bool OnDemand)
    : FindOnDemand(OnDemand),
      Clock(Limits ? std::make_unique<TRequestClock>(*Limits) : nullptr),
      State(std::make_unique<TState>()) {}

// Destroy has to run here: in the base class's destructor State would already be gone and virtual
// calls would no longer reach DoDestroy of this class. Requests is closed after it, as the last
// connection.
TCupsPrinter::~TCupsPrinter() {
  Destroy();
  if (Requests != nullptr) httpClose(Requests);
}

// The connection for questions and cancels, kept apart from State->Http, which may be in the
// middle of a document. With a Clock it is made at the first need, reused, and closed by the
// destructor. It throws instead of returning null, because libcups would take null as its default
// connection, which has no limit of ours.
http_t* TCupsPrinter::RequestHttp() {
  if (!Clock) return CUPS_HTTP_DEFAULT;
  if (Requests == nullptr) Requests = ConnectToServer(Clock.get());
  if (Requests == nullptr)
    throw EPrinter(std::string("Cannot connect to the print server ") + cupsServer());
  return Requests;
}

void TCupsPrinter::TimedOutCheck() {
  if (Clock && Clock->TimedOut) throw EPrinter(PrintSystemTimeoutText);
}

// Called before a request so that it starts with nothing waited and no old timeout mark. Without
// it the waits of earlier requests would count against this one, and TimedOutCheck could report a
// timeout that is long past.
void TCupsPrinter::NewRequest() {
  if (!Clock) return;
  Clock->WaitedMs = 0;
  Clock->TimedOut = false;
}

// Call this straight after a lookup that found nothing, since cupsLastError tells only of the
// latest request. A timeout is raised first, with its own text. A return means the caller may
// treat the queue as not there, which holds for the status codes below IPP_STATUS_ERROR_INTERNAL.
void TCupsPrinter::LookupFailedCheck() {
  TimedOutCheck();
  const ipp_status_t Status = cupsLastError();
  if (Status == IPP_STATUS_ERROR_NOT_FOUND || Status <= IPP_STATUS_OK_CONFLICTING) return;
  // Only the server's own "no such queue" answers mean that; anything else
  // (no connection, a broken answer) is a print server that failed us.
  if (Status >= IPP_STATUS_ERROR_INTERNAL)
    throw EPrinter(std::string("The print server could not be reached: ") +
                   RequestErrorText(Clock.get()));
}

// Takes over Dest: its texts go into a record, a copy goes into State->Listed, and Dest is freed,
// so the caller must not touch it afterwards. First puts the record at the front of Devices, the
// place of the default printer.
void TCupsPrinter::AddListed(cups_dest_t* Dest, bool First) {
  TPrinterDevice Record;
  Record.Name = Dest->name;
  auto Option = [&](const char* Name) {
    const char* V = cupsGetOption(Name, Dest->num_options, Dest->options);
    return std::string(V != nullptr ? V : "");
  };
  Record.Driver = Option("printer-make-and-model");
  Record.Device = Option("printer-info");
  Record.Port = Option("device-uri");
  // cupsCopyDest may move the array while adding to it, so the pointer and the count are both
  // stored anew.
  State->ListedCount = cupsCopyDest(Dest, State->ListedCount, &State->Listed);
  cupsFreeDests(1, Dest);
  if (First) {
    Devices.insert(Devices.begin(), std::move(Record));
  } else {
    Devices.push_back(std::move(Record));
  }
}

// Adds a queue that the on-demand list does not hold yet. False means there is no such queue, or
// that this object lists everything or is being destroyed; a server that fails raises through
// LookupFailedCheck.
bool TCupsPrinter::DoFindPrinter(const std::string& Name) {
  if (!FindOnDemand || HasFlag(pfDestroying)) return false;
  NewRequest();
  cups_dest_t* Dest = cupsGetNamedDest(RequestHttp(), Name.c_str(), nullptr);
  if (Dest == nullptr) {
    LookupFailedCheck();
    return false;
  }
  AddListed(Dest, false);
  // The name goes to the end of the list as the record went to the end of Devices. The two must
  // keep the same order, because one index serves both.
  PrintersList().Add(Devices.back().Name);
  return true;
}

// Null when no printer is selected or the index lies outside Devices. The pointer leads into the
// vector, so it must not be kept across a call that adds records or clears them.
TPrinterDevice* TCupsPrinter::Device() {
  int I = StoredPrinterIndex();
  if (I < 0 || I >= static_cast<int>(Devices.size())) return nullptr;
  return &Devices[I];
}

// Printers() is called first, with its result dropped, so that the list is there before the index
// is looked up in it.
const TPrinterDevice* TCupsPrinter::SelectedDevice() {
  Printers();
  return Device();
}

void TCupsPrinter::ClosePrinter() { State->Clear(); }

void TCupsPrinter::RequireHandle() {
  // The papers and trays come from the selected printer's settings, which
  // stay when a refused document closed its connection.
  if (State->Info != nullptr) return;
  // A printer that was never opened is opened here at its first use. With an empty list or no
  // index nothing is tried, and the throw at the end tells the caller.
  if (State->Http == nullptr && Printers().Count() > 0 && PrinterIndex() >= 0) {
    // Select the printer at PrinterIndex by name to open it.
    int I = PrinterIndex();
    int Result = DoSetPrinter(PrintersList()[I]);
    if (Result >= 0 && StoredPrinterIndex() == -1) {
      // Keep the object's index in line with the opened printer.
      SetPrinterIndex(Result);
    }
  }
  if (State->Http == nullptr) throw EPrinter("Printer handle not defined");
}

// ---- Printers and selection

void TCupsPrinter::DoResetPrintersList() {
  // Devices, State->Listed and the base class's names describe the same printers and are emptied
  // together. A name left without its record would break the shared index.
  Devices.clear();
  State->ForgetListed();
  TPrinter::DoResetPrintersList();
}

// Fills Devices and List in the same order, with the default printer first. On demand that is at
// most one entry; otherwise it is every destination that is not an instance.
void TCupsPrinter::DoEnumPrinters(TStringList& List) {
  Devices.clear();
  NewRequest();
  if (FindOnDemand) {
    // Only the system default; any other queue when it is asked for. A
    // failure to ask raises, so that it is never kept as "no printers".
    State->ForgetListed();
    // A null name asks for the default destination. AddListed takes over the result, so the name
    // is read back from the record and not from Default.
    if (cups_dest_t* Default = cupsGetNamedDest(RequestHttp(), nullptr, nullptr)) {
      AddListed(Default, true);
      List.Add(Devices.front().Name);
    } else {
      LookupFailedCheck();
    }
    return;
  }
  cups_dest_t* Dests = nullptr;
  int Count = cupsGetDests2(RequestHttp(), &Dests);
  // A timeout also ends with no destinations. Raising it here keeps a silent server from passing
  // for one without printers.
  if (Count == 0) TimedOutCheck();
  for (int I = 0; I < Count; ++I) {
    const cups_dest_t& D = Dests[I];
    if (D.instance != nullptr) continue;  // lpoptions instances are not printers
    TPrinterDevice Record;
    Record.Name = D.name;
    auto Option = [&](const char* Name) {
      const char* V = cupsGetOption(Name, D.num_options, D.options);
      return std::string(V != nullptr ? V : "");
    };
    Record.Driver = Option("printer-make-and-model");
    Record.Device = Option("printer-info");
    Record.Port = Option("device-uri");
    // The default destination goes first; the others keep CUPS's order.
    if (D.is_default) {
      // With queues A, B and C of which B is the default, the result is B, A, C.
      Devices.insert(Devices.begin(), std::move(Record));
    } else {
      Devices.push_back(std::move(Record));
    }
  }
  // The old array is released before its pointer is replaced. State then holds Dests, and
  // DoSetPrinter takes the user's options from it.
  State->ForgetListed();
  State->Listed = Dests;
  State->ListedCount = Count;
  for (const auto& Record : Devices) List.Add(Record.Name);
}

// Opens the named printer, reads its abilities into State and its settings into the record, and
// returns its index. An unknown name gives -1 and leaves the earlier selection alone. Once
// ClosePrinter has run that selection is gone, even if the new printer then fails with -1 or an
// exception.
int TCupsPrinter::DoSetPrinter(const std::string& Name) {
  int I = PrintersList().IndexOfText(Name);
  if (I < 0 || I >= static_cast<int>(Devices.size())) return -1;
  // The connection of the printer selected before serves the next one:
  // selecting printer after printer (the level 0 list) connects once.
  THttpConnection Previous(std::exchange(State->Http, nullptr));
  // The connection was taken out of State above, so clearing the earlier printer's data does not
  // cost it.
  ClosePrinter();
  if (HasFlag(pfDestroying)) return I;
  TPrinterDevice& Record = Devices[I];
  // Settings made in an earlier selection are dropped. Until a new DevMode is stored at the end,
  // the getters give their fallbacks and most setters do nothing.
  Record.DevMode.reset();
  NewRequest();

  State->Http = Previous ? Previous.release() : ConnectToServer(Clock.get());
  if (State->Http == nullptr)
    throw EPrinter("OpenPrinter exception : " + RequestErrorText(Clock.get()));
  // The listed copy is preferred, as it already holds the options and saves a request. The server
  // is asked when the list has no such entry.
  if (cups_dest_t* Listed =
          cupsGetDest(Record.Name.c_str(), nullptr, State->ListedCount, State->Listed))
    cupsCopyDest(Listed, 0, &State->Dest);
  else
    State->Dest = cupsGetNamedDest(State->Http, Record.Name.c_str(), nullptr);
  if (State->Dest != nullptr) State->Info = cupsCopyDestInfo(State->Http, State->Dest);
  if (State->Dest == nullptr || State->Info == nullptr) {
    TimedOutCheck();
    // The printer's settings cannot be read: not a usable printer.
    return -1;
  }
  http_t* H = State->Http;
  cups_dest_t* D = State->Dest;
  cups_dinfo_t* Info = State->Info;

  // Papers: the printer's media with sizes and margins, by familiar name.
  int MediaCount = cupsGetDestMediaCount(H, D, Info, CUPS_MEDIA_FLAGS_DEFAULT);
  // Several media keywords can share one familiar name; the first one libcups gives is kept, so
  // the paper list does not show that name twice.
  for (int M = 0; M < MediaCount; ++M) {
    cups_size_t Size{};
    if (!cupsGetDestMediaByIndex(H, D, Info, M, CUPS_MEDIA_FLAGS_DEFAULT, &Size)) continue;
    const std::string Known = FamiliarPaperName(Size.media);
    bool Seen = false;
    for (const auto& Existing : State->Media) Seen = Seen || Existing.Name == Known;
    if (!Seen) State->Media.push_back({Size.media, Known.substr(0, 40), Size});
  }

  // In the printer's own order (media-supported), as lpoptions and the
  // complete records list them; libcups sorts them by size.
  if (ipp_attribute_t* Order = cupsFindDestSupported(H, D, Info, "media")) {
    // The place of a medium in the printer's own list. One that is not there gets the count, so
    // with three listed media it gets 3 and sorts behind places 0 to 2.
    auto Position = [&](const TCupsMedia& M) {
      for (int V = 0; V < ippGetCount(Order); ++V)
        if (const char* S = ippGetString(Order, V, nullptr); S != nullptr && M.Pwg == S) return V;
      return ippGetCount(Order);
    };
    // The sort must come before anything below takes an index: DefaultPaper, Mode.Paper and the
    // ids from DoEnumPapers are positions in State->Media. It is stable, so media unknown to the
    // printer's list keep libcups's order among themselves.
    std::stable_sort(
        State->Media.begin(), State->Media.end(),
        [&](const TCupsMedia& A, const TCupsMedia& B) { return Position(A) < Position(B); });
  }

  // Resolution: the printer's default, else its first supported one.
  int X = 0, Y = 0;
  // When neither attribute gives a resolution, Xdpi and Ydpi are left alone, and DoGetXDPI and
  // DoGetYDPI answer 72 for a value that is not positive.
  if (QueueResolutionDpi(cupsFindDestDefault(H, D, Info, "printer-resolution"),
                         cupsFindDestSupported(H, D, Info, "printer-resolution"), X, Y)) {
    State->Xdpi = X;
    State->Ydpi = Y;
  }

  // Defaults of the printer, overridden by the user's own options.
  auto DestOption = [&](const char* OptionName) {
    return cupsGetOption(OptionName, D->num_options, D->options);
  };
  // The user's option wins over the printer's default; with neither, the result is empty.
  auto DefaultKeyword = [&](const char* OptionName) -> std::string {
    if (const char* V = DestOption(OptionName)) return V;
    ipp_attribute_t* A = cupsFindDestDefault(H, D, Info, OptionName);
    // The tag is checked because ippGetString gives null for a value that is no string, and a
    // std::string must not be made from null.
    if (A != nullptr && (ippGetValueTag(A) == IPP_TAG_KEYWORD || ippGetValueTag(A) == IPP_TAG_NAME))
      return ippGetString(A, 0, nullptr);
    return {};
  };

  // The zeroed size doubles as a mark: media[0] stays '\0' until the printer's default is found
  // among State->Media.
  cups_size_t DefaultSize{};
  // -1 stands for a default that is not among the papers. Its name is still kept below, so that
  // DoGetDefaultPaperName can search by name.
  Record.DefaultPaper = -1;
  Record.DefaultPaperName.clear();
  std::string UserMedia = DestOption("media") != nullptr ? DestOption("media") : "";
  // The printer's own default paper (media-default); libcups's default
  // media follows the locale instead, when the printer has that paper.
  if (ipp_attribute_t* A = cupsFindDestDefault(H, D, Info, "media"))
    if (const char* Name = ippGetString(A, 0, nullptr))
      for (const auto& M : State->Media)
        if (M.Pwg == Name) DefaultSize = M.Size;
  // libcups is asked for its default only when the printer named none, or named a medium that
  // State->Media does not hold.
  if (DefaultSize.media[0] != '\0' ||
      cupsGetDestMediaDefault(H, D, Info, CUPS_MEDIA_FLAGS_DEFAULT, &DefaultSize)) {
    for (size_t M = 0; M < State->Media.size(); ++M)
      if (State->Media[M].Pwg == DefaultSize.media) Record.DefaultPaper = static_cast<int>(M);
    Record.DefaultPaperName = FamiliarPaperName(DefaultSize.media);
  }

  std::vector<std::string> Sources;
  // The positions in Sources are the ids DoEnumBins gives, since both walk the same attribute in
  // the same order. Skipping a value in one of them would shift the trays.
  if (ipp_attribute_t* A = cupsFindDestSupported(H, D, Info, "media-source"))
    for (int V = 0; V < ippGetCount(A); ++V) Sources.push_back(ippGetString(A, V, nullptr));
  std::string DefaultSource = DefaultKeyword("media-source");
  // Some printers state the default tray only inside the media-col collection, so that is searched
  // when there is no plain media-source value.
  if (DefaultSource.empty()) {
    if (ipp_attribute_t* Col = cupsFindDestDefault(H, D, Info, "media-col"))
      if (ipp_t* C = ippGetCollection(Col, 0))
        if (ipp_attribute_t* Src = ippFindAttribute(C, "media-source", IPP_TAG_KEYWORD))
          DefaultSource = ippGetString(Src, 0, nullptr);
  }
  Record.DefaultBin = -1;
  for (size_t S = 0; S < Sources.size(); ++S)
    if (Sources[S] == DefaultSource) Record.DefaultBin = static_cast<int>(S);
  Record.DefaultDuplex = DuplexFromSides(DefaultKeyword("sides").c_str());

  // The working settings start from the defaults just read. The Default fields of the record stay
  // beside them, so a later change to Mode does not alter what counts as the default.
  TCupsDevMode Mode;
  Mode.Paper = Record.DefaultPaper;
  Mode.FormName = Record.DefaultPaperName;
  // The user's media option may hold the media keyword or the familiar name. One that matches no
  // paper is passed over, and the printer's default stays.
  if (!UserMedia.empty()) {
    for (size_t M = 0; M < State->Media.size(); ++M)
      if (State->Media[M].Pwg == UserMedia || State->Media[M].Name == UserMedia) {
        Mode.Paper = static_cast<int>(M);
        Mode.FormName = State->Media[M].Name;
      }
  }
  // The user's option comes first, then the printer's default, and the result is at least 1: a
  // text that is no number makes strtol return 0, which is raised to 1.
  Mode.Copies = 1;
  if (const char* C = DestOption("copies"))
    Mode.Copies = std::max(1, static_cast<int>(std::strtol(C, nullptr, 10)));
  else if (ipp_attribute_t* A = cupsFindDestDefault(H, D, Info, "copies"))
    Mode.Copies = std::max(1, ippGetInteger(A, 0));
  // In IPP 3 is portrait and 4 is landscape. DevMode keeps 1 and 2 for them, and a value other
  // than 4 is stored as 1.
  int Orientation = 3;
  if (const char* O = DestOption("orientation-requested"))
    Orientation = static_cast<int>(std::strtol(O, nullptr, 10));
  else if (ipp_attribute_t* A = cupsFindDestDefault(H, D, Info, "orientation-requested"))
    Orientation = ippGetInteger(A, 0);
  Mode.Orientation = Orientation == 4 ? 2 : 1;
  Mode.Bin = Record.DefaultBin;
  Mode.Duplex = Record.DefaultDuplex;
  // Stored last, so a record has a DevMode only after its printer was read to the end.
  Record.DevMode = Mode;
  return I;
}

// ---- Device settings

int32_t TCupsPrinter::DoGetCopies() {
  TPrinterDevice* R = Device();
  return (R != nullptr && R->DevMode && R->DevMode->Copies != 0) ? R->DevMode->Copies : 1;
}

// A count of zero or less is ignored and the earlier one stays, as does a call with no opened
// printer.
void TCupsPrinter::DoSetCopies(int32_t Count) {
  TPrinterDevice* R = Device();
  if (Count > 0 && R != nullptr && R->DevMode) R->DevMode->Copies = Count;
}

TPrinterOrientation TCupsPrinter::DoGetOrientation() {
  TPrinterDevice* R = Device();
  return (R != nullptr && R->DevMode && R->DevMode->Orientation == 2) ? orLandscape : orPortrait;
}

// The Duplex number is left as it is, so its meaning turns with the page: a stored 2 reads as long
// edge in portrait and as short edge after a change to landscape. Callers that want a certain edge
// set the orientation first.
void TCupsPrinter::DoSetOrientation(TPrinterOrientation Value) {
  TPrinterDevice* R = Device();
  if (R != nullptr && R->DevMode) R->DevMode->Orientation = Value == orLandscape ? 2 : 1;
}

// The id given with a name is its position in State->Media, which DoGetPaperRect uses to find the
// size again.
void TCupsPrinter::DoEnumPapers(TStringList& List) {
  if (Printers().Count() == 0) return;
  RequireHandle();
  // A printer without media (a raw queue) gets the built-in papers.
  for (size_t M = 0; M < State->Media.size(); ++M)
    List.Add(State->Media[M].Name, static_cast<int>(M));
}

// Looks for the paper by id, then by the stored name, and falls back to the first paper. The name
// serves when the id is -1 or not in the list, as when the default medium is missing from the
// printer's media.
std::string TCupsPrinter::DoGetPaperName() {
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode) return {};
  const TStringList& Papers = PaperSize().SupportedPapers();
  int I = Papers.IndexOfId(R->DevMode->Paper);
  if (I >= 0) return Papers[I];
  if (Papers.IndexOf(R->DevMode->FormName) >= 0) return R->DevMode->FormName;
  return Papers.Empty() ? std::string() : Papers[0];
}

std::string TCupsPrinter::DoGetDefaultPaperName() {
  TPrinterDevice* R = Device();
  if (Printers().Count() == 0 || R == nullptr) return {};
  const TStringList& Papers = PaperSize().SupportedPapers();
  int I = Papers.IndexOfId(R->DefaultPaper);
  if (I >= 0) return Papers[I];
  if (Papers.IndexOf(R->DefaultPaperName) >= 0) return R->DefaultPaperName;
  return Papers.Empty() ? std::string() : Papers[0];
}

// The id and the name are changed together, because DoGetPaperName tries one after the other. A
// name outside the list changes nothing.
void TCupsPrinter::DoSetPaperName(const std::string& Name) {
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode) return;
  const TStringList& Papers = PaperSize().SupportedPapers();
  int I = Papers.IndexOf(Name);
  if (I < 0) return;
  R->DevMode->Paper = Papers.Id(I);
  R->DevMode->FormName = Name;
}

void TCupsPrinter::DoSetCustomPaper(const std::string& Name, int32_t WidthHmm, int32_t LengthHmm) {
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode) return;
  R->DevMode->CustomName = Name;
  R->DevMode->CustomWidth = WidthHmm;
  R->DevMode->CustomLength = LengthHmm;
}

// -1 means there is no rectangle to give: no printers, raw mode or an unknown name. A paper that
// is listed but has no entry in State->Media gives 0 and leaves Rect untouched.
int TCupsPrinter::DoGetPaperRect(const std::string& Name, TPaperRect& Rect) {
  if (Printers().Count() == 0 || RawMode()) return -1;
  const TStringList& Papers = PaperSize().SupportedPapers();
  int I = Papers.IndexOf(Name);
  if (I < 0) return -1;
  int M = Papers.Id(I);
  if (M < 0 || M >= static_cast<int>(State->Media.size())) return 0;  // rectangles stay zero
  const cups_size_t& S = State->Media[M].Size;
  double Width = S.width, Length = S.length;
  double Left = S.left, Top = S.top, Right = S.right, Bottom = S.bottom;
  if (Orientation() == orLandscape) {
    // The sheet turned a quarter counter-clockwise.
    std::swap(Width, Length);
    double L = Left, T = Top, R = Right, B = Bottom;
    // Margins of left 1, top 2, right 3 and bottom 4 become left 4, top 1, right 2 and bottom 3.
    // The copies are needed because each assignment overwrites a value that a later one reads.
    Left = B;
    Top = L;
    Right = T;
    Bottom = R;
  }
  const int X = XDPI(), Y = YDPI();
  // The far edges are worked out from the sheet's corner before rounding. At 600 dpi an A4 width
  // of 21000 with margins of 423 gives a sheet of 4961 pixels and a work area from 100 to 4861.
  Rect.PhysicalRect = {0, 0, ToPixels(Width, X), ToPixels(Length, Y)};
  Rect.WorkRect = {ToPixels(Left, X), ToPixels(Top, Y), ToPixels(Width - Right, X),
                   ToPixels(Length - Bottom, Y)};
  return 0;
}

// The id is the position in media-source, the same number that DefaultBin and DevMode->Bin hold.
void TCupsPrinter::DoEnumBins(TStringList& List) {
  if (Printers().Count() == 0) return;
  RequireHandle();
  ipp_attribute_t* A = cupsFindDestSupported(State->Http, State->Dest, State->Info, "media-source");
  if (A == nullptr) return;
  for (int V = 0; V < ippGetCount(A); ++V) {
    const char* Keyword = ippGetString(A, V, nullptr);
    const char* Readable =
        cupsLocalizeDestValue(State->Http, State->Dest, State->Info, "media-source", Keyword);
    // A text equal to the keyword means libcups had no translation for it; ReadableSource then
    // makes a name from the keyword.
    bool Localized = Readable != nullptr && *Readable != '\0' && std::string(Readable) != Keyword;
    List.Add(Localized ? Readable : ReadableSource(Keyword), V);
  }
}

// DefaultBin is -1 when the printer's default tray is not among its sources; the name is then
// empty.
std::string TCupsPrinter::DoGetDefaultBinName() {
  TPrinterDevice* R = Device();
  if (R == nullptr) return {};
  const TStringList& Bins = SupportedBins();
  int I = Bins.IndexOfId(R->DefaultBin);
  return I >= 0 ? Bins[I] : std::string();
}

std::string TCupsPrinter::DoGetBinName() {
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode) return {};
  const TStringList& Bins = SupportedBins();
  int I = Bins.IndexOfId(R->DevMode->Bin);
  return I >= 0 ? Bins[I] : std::string();
}

void TCupsPrinter::DoSetBinName(const std::string& Name) {
  // The trays are asked for before the record, because listing them can open the printer, and that
  // is what creates the DevMode checked next.
  const TStringList& Bins = SupportedBins();
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode)
    throw EPrinter("DoSetBinName error : unable to get current DevMode");
  int I = Bins.IndexOf(Name);
  // A name that is not among the trays is left to the base class, and the stored tray stays as it
  // was.
  if (I < 0) {
    TPrinter::DoSetBinName(Name);
    return;
  }
  R->DevMode->Bin = Bins.Id(I);
}

TDuplexOption TCupsPrinter::DoGetDuplex() {
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode) return doSimplex;
  return DuplexFromDevice(R->DevMode->Duplex, Orientation() == orLandscape);
}

TDuplexOption TCupsPrinter::DoGetDefaultDuplex() {
  TPrinterDevice* R = Device();
  if (R == nullptr) return doSimplex;
  return DuplexFromDevice(R->DefaultDuplex, Orientation() == orLandscape);
}

// doDefault is turned into a real option first, since DuplexToDevice would store it as one-sided.
// In landscape doDuplexLongEdge is stored as 3.
void TCupsPrinter::DoSetDuplex(TDuplexOption Value) {
  if (Value == doDefault) Value = DefaultDuplex();
  TPrinterDevice* R = Device();
  if (R == nullptr || !R->DevMode) return;
  R->DevMode->Duplex = DuplexToDevice(Value, Orientation() == orLandscape);
}

// ---- Information

TPrinterState TCupsPrinter::DoGetPrinterState() {
  TPrinterDevice* R = Device();
  if (R == nullptr) throw EPrinter("GetPrinterState failed : no printer selected");
  NewRequest();
  // The question goes over RequestHttp and not State->Http, so the state can be asked while a
  // document is open.
  TIppResponse Attrs = GetPrinterAttributes(
      RequestHttp(), R->Name, {"printer-state", "printer-state-reasons", "queued-job-count"});
  if (!Attrs) throw EPrinter("GetPrinterState failed : " + RequestErrorText(Clock.get()));
  ipp_attribute_t* A = ippFindAttribute(Attrs.get(), "printer-state", IPP_TAG_ENUM);
  if (A == nullptr) return stUnknown;
  switch (ippGetInteger(A, 0)) {
    case IPP_PSTATE_IDLE: {
      // An idle printer with jobs still queued counts as printing, so stReady means that nothing
      // is waiting either.
      ipp_attribute_t* Q = ippFindAttribute(Attrs.get(), "queued-job-count", IPP_TAG_INTEGER);
      return (Q != nullptr && ippGetInteger(Q, 0) > 0) ? stPrinting : stReady;
    }
    case IPP_PSTATE_PROCESSING:
      return stPrinting;
    case IPP_PSTATE_STOPPED:
      return stStopped;
    default:
      return stUnknown;
  }
}

TPrinterType TCupsPrinter::DoGetPrinterType() {
  TPrinterDevice* R = Device();
  if (R == nullptr) throw EPrinter("GetPrinterType failed : no printer selected");
  NewRequest();
  TIppResponse Attrs = GetPrinterAttributes(RequestHttp(), R->Name, {"printer-type"});
  if (!Attrs) throw EPrinter("GetPrinterType failed : " + RequestErrorText(Clock.get()));
  ipp_attribute_t* A = ippFindAttribute(Attrs.get(), "printer-type", IPP_TAG_ENUM);
  // printer-type is a set of bits of which only the remote one counts here. A printer that does
  // not send the attribute is taken as local.
  return (A != nullptr && (ippGetInteger(A, 0) & CUPS_PRINTER_REMOTE) != 0) ? ptNetwork : ptLocal;
}

// An unknown state does not hold printing back; only a stopped printer does.
bool TCupsPrinter::DoGetCanPrint() { return PrinterState() != stStopped; }

// Copies count as the printer's work only when it gives a range that reaches above 1: 1 to 99
// gives true, 1 to 1 gives false. An unopened printer gives false.
bool TCupsPrinter::DoGetCanRenderCopies() {
  if (Printers().Count() == 0) return true;
  if (State->Info == nullptr) return false;
  ipp_attribute_t* A = cupsFindDestSupported(State->Http, State->Dest, State->Info, "copies");
  if (A == nullptr || ippGetValueTag(A) != IPP_TAG_RANGE) return false;
  int Upper = 0;
  ippGetRange(A, 0, &Upper);
  return Upper > 1;
}

// At the fallback of 72 dpi a pixel is as large as a PDF point, so DoBeginPage scales by 1.
int32_t TCupsPrinter::DoGetXDPI() {
  if (Printers().Count() == 0 || RawMode() || State->Xdpi <= 0) return 72;
  return State->Xdpi;
}

int32_t TCupsPrinter::DoGetYDPI() {
  if (Printers().Count() == 0 || RawMode() || State->Ydpi <= 0) return 72;
  return State->Ydpi;
}

bool TCupsPrinter::PrinterSupportsDuplex() {
  if (PrinterIndex() == -1 || State->Info == nullptr) return false;
  return TwoSidedSupported(cupsFindDestSupported(State->Http, State->Dest, State->Info, "sides"));
}

// ---- Documents

void TCupsPrinter::DoBeginDoc() {
  // Unlike RequireHandle this does not open the printer. After a refused document has closed the
  // handle, it throws until a connection stands again.
  if (State->Http == nullptr) throw EPrinter("Printer handle not defined");
  State->DocumentOpen = false;
  State->DocumentFailed = false;
  Job = 0;
  Refusal.clear();
  NewRequest();
  if (!RawMode()) {
    // Drawing works even for a refused document; its output goes nowhere.
    TPaperRect Rect = PaperSize().PaperRect();
    // Pixels become PDF points, 72 to the inch: 4961 pixels at 600 dpi are 595.3 points. The lower
    // bound of 1 below covers a rectangle that stayed zero.
    double W = Rect.PhysicalRect.Right * 72.0 / XDPI(),
           H = Rect.PhysicalRect.Bottom * 72.0 / YDPI();
    State->Surface = cairo_pdf_surface_create_for_stream(&TState::WritePdf, State.get(),
                                                         std::max(W, 1.0), std::max(H, 1.0));
    State->Context = cairo_create(State->Surface);
    Canvas().SetDrawingHandle(State->Context);
  }
  cups_option_t* Options = nullptr;
  int Count = 0;
  for (const auto& [Name, Value] : JobOptions())
    Count = cupsAddOption(Name.c_str(), Value.c_str(), Count, &Options);
  std::string Name = JobTitle(DocumentName());
  int Id = 0;
  ipp_status_t Status =
      cupsCreateDestJob(State->Http, State->Dest, State->Info, &Id, Name.c_str(), Count, Options);
  // The options serve only to create the job, so they are freed before the outcome is looked at.
  cupsFreeOptions(Count, Options);
  // Codes up to IPP_STATUS_OK_CONFLICTING are successes, some with attributes ignored or replaced.
  // The id is checked as well, since nothing can be sent without a job.
  if (Status > IPP_STATUS_OK_CONFLICTING || Id <= 0) {
    // Refused: the handle is closed until a printer is selected again; the
    // selection and its settings stay as they were.
    Refusal = RequestErrorText(Clock.get());
    State->CloseHandle();
    Job = 0;
  } else {
    Job = Id;
    const char* Format = RawMode() ? CUPS_FORMAT_RAW : CUPS_FORMAT_PDF;
    if (cupsStartDestDocument(State->Http, State->Dest, State->Info, Id, Name.c_str(), Format, 0,
                              nullptr, 1) != HTTP_STATUS_CONTINUE) {
      // The reason is read before the cancel below, whose own result would replace it.
      Refusal = RequestErrorText(Clock.get());
      NewRequest();
      // The job exists already though its document never started; left alone it would stay in the
      // queue. The cancel avoids State->Http, where that start has just failed.
      cupsCancelJob2(RequestHttp(), State->Dest->name, Id, 0);
      State->CloseHandle();
      Job = 0;
    } else {
      State->DocumentOpen = true;
    }
  }
}

void TCupsPrinter::DoBeginPage() {
  if (RawMode() || State->Context == nullptr) return;
  // Each page takes the paper and orientation set at this moment.
  TPaperRect Rect = PaperSize().PaperRect();
  const double X = XDPI(), Y = YDPI();
  // The size has to be set before anything is drawn on the page, as cairo applies it to the
  // current page.
  cairo_pdf_surface_set_size(State->Surface, Rect.PhysicalRect.Right * 72.0 / X,
                             Rect.PhysicalRect.Bottom * 72.0 / Y);
  cairo_identity_matrix(State->Context);
  // Drawing is done in printer pixels: at 600 dpi the scale is 0.12. The matrix is reset first, or
  // the scales of successive pages would multiply. The translation follows the scale so that its
  // offset is in pixels too, which puts point 0,0 at the corner of the printable area.
  cairo_scale(State->Context, 72.0 / X, 72.0 / Y);
  cairo_translate(State->Context, Rect.WorkRect.Left, Rect.WorkRect.Top);
  Canvas().Refresh();
}

void TCupsPrinter::DoEndPage() {
  if (RawMode() || State->Context == nullptr) return;
  // The page's PDF is written into the job now.
  NewRequest();
  cairo_show_page(State->Context);
}

// The canvas lets go of the context before it is destroyed. Finishing the surface still writes the
// end of the PDF through WritePdf, so the connection must not be closed before this. The pointers
// are set to null, so a second call, as from DoDestroy, does nothing to them.
void TCupsPrinter::ReleaseCanvasDocument() {
  if (TPrinterCanvas* C = CanvasIfCreated()) C->SetDrawingHandle(nullptr);
  if (State->Context != nullptr) cairo_destroy(State->Context);
  if (State->Surface != nullptr) {
    cairo_surface_finish(State->Surface);
    cairo_surface_destroy(State->Surface);
  }
  State->Context = nullptr;
  State->Surface = nullptr;
}

int32_t TCupsPrinter::DoEndDoc(bool Aborted) {
  // Finishing the surface writes the rest of the PDF into the job.
  NewRequest();
  // This must come before cupsFinishDestDocument, or the end of the PDF would miss the request.
  ReleaseCanvasDocument();
  if (State->DocumentOpen) {
    State->DocumentOpen = false;
    ipp_status_t Status = cupsFinishDestDocument(State->Http, State->Dest, State->Info);
    // A failed write counts even if the server accepts the end of the request, because the
    // document is then incomplete. For an aborted document the status does not matter.
    if (!Aborted && (State->DocumentFailed || Status > IPP_STATUS_OK_CONFLICTING)) {
      // CUPS refused the document: the job goes, the result is 0.
      Refusal = RequestErrorText(Clock.get());
      NewRequest();
      cupsCancelJob2(RequestHttp(), State->Dest->name, Job, 0);
      Job = 0;
    }
  }
  // Zero for a job refused at the start or dropped just above, otherwise the id of the job.
  return Job;
}

void TCupsPrinter::DoAbort() {
  NewRequest();
  if (Job > 0 && State->Dest != nullptr) {
    // Cancel on another connection while the document's request is open,
    // then drop that request's connection and open a fresh one.
    const THttpConnection Other(ConnectToServer(Clock.get()));
    // If no separate connection could be made, libcups's default one carries the cancel, which is
    // still not the one holding the document.
    cupsCancelJob2(Other ? Other.get() : CUPS_HTTP_DEFAULT, State->Dest->name, Job, 0);
  }
  if (State->DocumentOpen) {
    // The mark is dropped before the canvas goes, because finishing the surface still calls
    // WritePdf for a document that is no longer wanted.
    State->DocumentOpen = false;
    ReleaseCanvasDocument();
    httpShutdown(State->Http);
    httpClose(State->Http);
    // Dest and Info are kept, so with the new connection the same printer can take the next
    // document without being selected again.
    State->Http = ConnectToServer(Clock.get());
  }
}

// Written is either 0 or the whole Count; a partial write is not reported.
bool TCupsPrinter::DoWrite(const void* Buffer, int32_t Count, int32_t& Written) {
  Written = 0;
  CheckRawMode(true);
  if (!State->DocumentOpen || Count < 0) return false;
  if (Count == 0) return true;
  NewRequest();
  if (cupsWriteRequestData(State->Http, static_cast<const char*>(Buffer),
                           static_cast<size_t>(Count)) != HTTP_STATUS_CONTINUE) {
    // Remembered for DoEndDoc, which then cancels the job instead of returning its id.
    State->DocumentFailed = true;
    return false;
  }
  Written = Count;
  return true;
}

// Replaces a connection whose request was broken off, keeping the selected printer. The shutdown
// comes first so that closing does not wait on the unfinished request. If the server cannot be
// reached, State->Http is null afterwards.
void TCupsPrinter::ReconnectPrinter() {
  if (State->Http != nullptr) {
    httpShutdown(State->Http);
    httpClose(State->Http);
  }
  State->Http = ConnectToServer(Clock.get());
}

// Sends a file as one job and returns its id. Failures are thrown, and a job that was already
// created is cancelled first, so that half a file is not left to print.
int32_t TCupsPrinter::DoPrintFile(const std::string& FileName) {
  RequireHandle();
  NewRequest();
  const std::string Shown = std::filesystem::path(FileName).filename().string();
  auto Refused = [&](const std::string& Why) {
    return EPrinter("Could not print \"" + Shown + "\": " + Why);
  };
  // The file is opened before the job is created, so one that cannot be read leaves no job behind.
  const TUniqueFd File(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!File) throw Refused(std::strerror(errno));

  cups_option_t* Options = nullptr;
  int Count = 0;
  for (const auto& [Name, Value] : JobOptions())
    Count = cupsAddOption(Name.c_str(), Value.c_str(), Count, &Options);
  const std::string Name = JobTitle(DocumentName());
  int Id = 0;
  ipp_status_t Status =
      cupsCreateDestJob(State->Http, State->Dest, State->Info, &Id, Name.c_str(), Count, Options);
  cupsFreeOptions(Count, Options);
  if (Status > IPP_STATUS_OK_CONFLICTING || Id <= 0) throw Refused(RequestErrorText(Clock.get()));

  // CUPS types the document itself and its filters convert it for the
  // printer; a type it cannot convert is refused when the document ends.
  bool Sent = cupsStartDestDocument(State->Http, State->Dest, State->Info, Id, Name.c_str(),
                                    CUPS_FORMAT_AUTO, 0, nullptr, 1) == HTTP_STATUS_CONTINUE;
  std::string Why;
  if (Sent) {
    char Buffer[65536];
    for (;;) {
      const ssize_t Got = ::read(File.Get(), Buffer, sizeof(Buffer));
      // A read interrupted by a signal has lost nothing and is simply tried again.
      if (Got < 0 && errno == EINTR) continue;
      if (Got < 0) {
        Why = std::strerror(errno);
        break;
      }
      if (Got == 0) break;
      // Each block gets the full limit, so a long file may take longer in total than a single
      // request is allowed.
      NewRequest();
      if (cupsWriteRequestData(State->Http, Buffer, static_cast<size_t>(Got)) !=
          HTTP_STATUS_CONTINUE) {
        Sent = false;
        break;
      }
    }
  }
  // The loop ends in one of three ways: the file was sent whole, reading failed and Why is set, or
  // the server stopped taking data and Sent is false. Only the first may finish the document.
  if (Sent && Why.empty()) {
    NewRequest();
    Status = cupsFinishDestDocument(State->Http, State->Dest, State->Info);
    if (Status <= IPP_STATUS_OK_CONFLICTING) return Id;
    Why = RequestErrorText(Clock.get());
  } else {
    // A read error already has its text. For the others the reason is taken before reconnecting,
    // which could replace it.
    if (Why.empty()) Why = RequestErrorText(Clock.get());
    // The document's request broke off half-way: its connection is not
    // usable any more.
    ReconnectPrinter();
  }
  NewRequest();
  cupsCancelJob2(RequestHttp(), State->Dest->name, Id, 0);
  throw Refused(Why);
}

// A ready PDF streamed into a job of the selected printer, on the printer's
// connection (nothing else uses it while the document is open).
class TCupsPdfJob : public TPdfJob {
 public:
  // Job 0 with DocumentOpen false stands for a refused job. The owner is held by reference and its
  // State is used throughout, so the printer must outlive this object.
  TCupsPdfJob(TCupsPrinter& Owner, int32_t Job, bool DocumentOpen)
      : P(Owner), JobId(Job), Open(DocumentOpen) {}
  // A job dropped without Finish or Cancel is cancelled, for instance when an exception cuts the
  // writing short.
  ~TCupsPdfJob() override {
    if (Open || (JobId > 0 && !Finished)) Cancel();
  }
  int32_t Id() const override { return JobId; }
  bool Write(const void* Data, size_t Size) override {
    // After one failed block the later ones are refused as well: a PDF with a gap would be of no
    // use, and Finish then cancels the job.
    if (!Open || Failed) return false;
    if (Size == 0) return true;
    Failed = cupsWriteRequestData(P.State->Http, static_cast<const char*>(Data), Size) !=
             HTTP_STATUS_CONTINUE;
    return !Failed;
  }
  int32_t Finish() override {
    // A second call, or one on a refused job, sends nothing and returns the id as it stands.
    if (!Open) return JobId;
    Open = false;
    Finished = true;
    const ipp_status_t Status = cupsFinishDestDocument(P.State->Http, P.State->Dest, P.State->Info);
    // The request is finished even after a failed write, which ends it on the printer's connection
    // before the job is cancelled.
    if (Failed || Status > IPP_STATUS_OK_CONFLICTING) {
      // CUPS refused the document: the job goes, the result is 0.
      cupsCancelJob2(P.RequestHttp(), P.State->Dest->name, JobId, 1);
      JobId = 0;
    }
    return JobId;
  }
  void Cancel() override {
    // After a successful Finish this still cancels the job by its id, but leaves the connection
    // alone because no document is open. A refused job has id 0 and sends nothing.
    if (JobId > 0 && P.State->Dest != nullptr) {
      // On another connection while the document's request is open; the
      // job's files go with it.
      const THttpConnection Other(ConnectToServer(P.Clock.get()));
      cupsCancelJob2(Other ? Other.get() : CUPS_HTTP_DEFAULT, P.State->Dest->name, JobId, 1);
    }
    if (Open) {
      // The broken-off request leaves the connection unusable.
      Open = false;
      P.ReconnectPrinter();
    }
    Finished = true;
  }

 private:
  TCupsPrinter& P;
  // Zero when the job was refused, at the start or in Finish. Cancel leaves the id as it is.
  int32_t JobId;
  // True while the document's request is under way on P.State->Http, during which that connection
  // must carry nothing else.
  bool Open;
  bool Failed = false;
  // Set by Finish and Cancel, so that the destructor leaves an ended job alone.
  bool Finished = false;
};

// A refusal is not thrown: the caller gets an object with id 0 whose Write returns false. Only a
// printer that cannot be opened raises, through RequireHandle.
std::unique_ptr<TPdfJob> TCupsPrinter::DoBeginPdfJob() {
  RequireHandle();
  cups_option_t* Options = nullptr;
  int Count = 0;
  for (const auto& [Name, Value] : JobOptions())
    Count = cupsAddOption(Name.c_str(), Value.c_str(), Count, &Options);
  const std::string Name = JobTitle(DocumentName());
  int Id = 0;
  const ipp_status_t Status =
      cupsCreateDestJob(State->Http, State->Dest, State->Info, &Id, Name.c_str(), Count, Options);
  cupsFreeOptions(Count, Options);
  if (Status > IPP_STATUS_OK_CONFLICTING || Id <= 0) {
    // Refused: as a drawn document's, the handle is closed until a printer
    // is selected again.
    State->CloseHandle();
    return std::make_unique<TCupsPdfJob>(*this, 0, false);
  }
  if (cupsStartDestDocument(State->Http, State->Dest, State->Info, Id, Name.c_str(),
                            CUPS_FORMAT_PDF, 0, nullptr, 1) != HTTP_STATUS_CONTINUE) {
    // The last argument asks CUPS to remove the job altogether and not only to cancel it, as it
    // never received a document.
    cupsCancelJob2(RequestHttp(), State->Dest->name, Id, 1);
    State->CloseHandle();
    return std::make_unique<TCupsPdfJob>(*this, 0, false);
  }
  return std::make_unique<TCupsPdfJob>(*this, Id, true);
}

// Returns the highest id among the jobs whose name contains Text: with matches 41 and 44 it gives
// 44. Zero means no match, an empty Text, or a server that did not answer.
uint32_t TCupsPrinter::DoFindJobIdByName(const std::string& Text) {
  if (Text.empty()) return 0;
  // A look-up on the print thread waits at most the request limit, even for
  // the print pipeline's printer object whose other requests have none.
  TRequestClock Lookup(Clock ? Clock->Limits : TRequestLimits{});
  const THttpConnection Http(ConnectToServer(&Lookup));
  if (!Http) return 0;
  ipp_t* Request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // Ended jobs are asked for too, since a short job may be over before it is looked up.
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  static const char* const Wanted[] = {"job-id", "job-name", "job-state"};
  ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                Wanted);
  const TIpp Response(cupsDoRequest(Http.get(), Request, "/"));
  if (!Response) return 0;
  uint32_t Newest = 0;
  int JobId = 0;
  std::string JobName;
  // Judges the job collected so far, then clears both values so that a job lacking an attribute
  // does not inherit it from the one before.
  auto Consider = [&] {
    if (JobId > 0 && static_cast<uint32_t>(JobId) > Newest &&
        JobName.find(Text) != std::string::npos)
      Newest = static_cast<uint32_t>(JobId);
    JobId = 0;
    JobName.clear();
  };
  if (ippGetStatusCode(Response.get()) <= IPP_STATUS_OK_CONFLICTING) {
    for (ipp_attribute_t* A = ippFirstAttribute(Response.get()); A != nullptr;
         A = ippNextAttribute(Response.get())) {
      const char* AttrName = ippGetName(A);
      if (AttrName == nullptr) {
        // The answer is one flat run of attributes, and an attribute without a name marks the
        // border between groups.
        Consider();  // the separator between two jobs
      } else if (ippGetGroupTag(A) == IPP_TAG_JOB) {
        if (std::strcmp(AttrName, "job-id") == 0 && ippGetValueTag(A) == IPP_TAG_INTEGER)
          JobId = ippGetInteger(A, 0);
        else if (std::strcmp(AttrName, "job-name") == 0)
          JobName = ippGetString(A, 0, nullptr) != nullptr ? ippGetString(A, 0, nullptr) : "";
      }
    }
    // No separator follows the last job, so it is judged here.
    Consider();
  }
  return Newest;
}

// The canvas document goes before ClosePrinter, because finishing its surface may still write to
// the printer's connection.
void TCupsPrinter::DoDestroy() {
  TPrinter::DoDestroy();
  ReleaseCanvasDocument();
  DoResetPrintersList();
  ClosePrinter();
}

}  // namespace zelvio
