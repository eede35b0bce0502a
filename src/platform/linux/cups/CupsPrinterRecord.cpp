/*
 * Turns the attributes of a CUPS printer response into the program's own records.
 * QueuesFromResponse walks the printers and has MakeQueue build one TQueueInfo for each, using the
 * default printer and host name that the caller gathered beforehand in a TQueueContext. The
 * Request functions choose which attributes a request asks for, and MakeQueue copes with any that
 * did not arrive. CapabilitiesFromAttributes is a separate short cut that describes simple raw
 * queues straight from such a response and declines the others.
 */
#include "platform/linux/cups/CupsPrinterRecord.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/KorUtils.h"
#include "platform/linux/cups/CupsIpp.h"
#include "printers/KorPrinters.h"
#include "printers/PaperNames.h"
#include "printers/PrintJobStatus.h"

namespace zelvio {

namespace {

using TAttributes = TIppGroup;

// Gives the first value, or nullptr when the attribute is absent or holds no text. The pointer
// belongs to the response and is valid only as long as that lives.
const char* Str(const TAttributes& A, const char* Name) {
  auto It = A.find(Name);
  if (It == A.end()) return nullptr;
  return ippGetString(It->second, 0, nullptr);
}

// The tag check matters because ippGetInteger answers 0 for a value of another type. Without it,
// an attribute sent as "no value" or as a range would pass for a real 0 instead of being reported
// as absent.
std::optional<int> Int(const TAttributes& A, const char* Name) {
  auto It = A.find(Name);
  if (It == A.end()) return std::nullopt;
  ipp_tag_t Tag = ippGetValueTag(It->second);
  if (Tag != IPP_TAG_INTEGER && Tag != IPP_TAG_ENUM) return std::nullopt;
  return ippGetInteger(It->second, 0);
}

// Collects the values in the order the server sent them; an absent attribute gives an empty list,
// so callers need no check of their own.
std::vector<std::string> Strings(const TAttributes& A, const char* Name) {
  std::vector<std::string> Result;
  auto It = A.find(Name);
  if (It == A.end()) return Result;
  for (int I = 0; I < ippGetCount(It->second); ++I)
    if (const char* S = ippGetString(It->second, I, nullptr)) Result.push_back(S);
  return Result;
}

std::vector<int> Ints(const TAttributes& A, const char* Name) {
  std::vector<int> Result;
  auto It = A.find(Name);
  if (It == A.end()) return Result;
  for (int I = 0; I < ippGetCount(It->second); ++I) Result.push_back(ippGetInteger(It->second, I));
  return Result;
}

bool Has(const std::vector<std::string>& List, const std::string& Value) {
  return std::find(List.begin(), List.end(), Value) != List.end();
}

TNullableTextArray TextArray(const std::vector<std::string>& List) {
  TNullableTextArray Result;
  for (const auto& S : List) Result.emplace_back(S);
  return Result;
}

// An absent printer-type counts as 0, which makes the queue local.
bool IsRemote(const TAttributes& A) {
  return (Int(A, "printer-type").value_or(0) & CUPS_PRINTER_REMOTE) != 0;
}

// Builds the whole record from one printer's attributes. Absent attributes leave optional fields
// unset or fall back on a default, which is what lets the short attribute list of
// RequestBasicAttributes and the full one share this code. Each A.at call is guarded by a count
// test, since at throws on a missing name.
TQueueInfo MakeQueue(const TAttributes& A, const TQueueContext& Context) {
  TQueueInfo Queue;
  TExtendedInfoPrinter& R = Queue.Record;
  const std::string& DefaultName = Context.DefaultName;
  const std::string& HostName = Context.HostName;
  const char* Name = Str(A, "printer-name");
  std::string QueueName = Name != nullptr ? Name : "";
  const bool Remote = IsRemote(A);
  // Compared without regard to ASCII case. The test for an empty default keeps a queue without a
  // name from matching when no default printer is set.
  const bool IsDefault = !DefaultName.empty() && AsciiLower(QueueName) == AsciiLower(DefaultName);
  const char* Model = Str(A, "printer-make-and-model");
  // The whole model text must match; CapabilitiesFromAttributes tests for the same text, so the
  // two have to be changed together.
  const bool Raw = Model != nullptr && std::string(Model) == "Local Raw Printer";
  const bool Shared = A.count("printer-is-shared") && ippGetBoolean(A.at("printer-is-shared"), 0);
  const int State = Int(A, "printer-state").value_or(0);
  const auto Reasons = Strings(A, "printer-state-reasons");
  // Matches by prefix because IPP reasons may carry a severity suffix: "media-empty" also finds
  // "media-empty-error" and "media-empty-warning".
  auto Reason = [&](const std::string& Prefix) {
    for (const auto& Item : Reasons)
      if (Item.rfind(Prefix, 0) == 0) return true;
    return false;
  };
  const bool Offline = Reason("offline");
  const auto Sides = Strings(A, "sides-supported");
  const bool TwoSided = Has(Sides, "two-sided-long-edge") || Has(Sides, "two-sided-short-edge");

  // Windows-style attribute bits: queued, default, shared, network, local, raw only.
  uint32_t Attributes = 0x1;
  if (IsDefault) Attributes |= 0x4;
  if (Shared) Attributes |= 0x8;
  // Exactly one of network and local is set. A shared local default queue, for example, gets 0x1 +
  // 0x4 + 0x8 + 0x40 = 0x4D.
  Attributes |= Remote ? 0x10 : 0x40;
  if (Raw) Attributes |= 0x1000;
  if (Offline) Attributes |= 0x400;
  R.Attributes = Attributes;
  R.AvailableJobSheets = TextArray(Strings(A, "job-sheets-supported"));
  if (auto Ppm = Int(A, "pages-per-minute")) R.AveragePagesPerMinute = static_cast<uint32_t>(*Ppm);

  // Capabilities with the management codes and descriptions.
  std::vector<std::pair<uint16_t, const char*>> Caps;
  bool Color = A.count("color-supported") && ippGetBoolean(A.at("color-supported"), 0);
  Caps.emplace_back(Color ? 2 : 11, Color ? "Color Printing" : "Black and White Printing");
  if (TwoSided) Caps.emplace_back(3, "Duplex Printing");
  // ippGetRange returns the lower bound and stores the upper one, the only one needed here. A
  // range of 1 to 1 sets MaxCopies to 1 but lists no "Copies" capability.
  if (A.count("copies-supported")) {
    int Upper = 0;
    ippGetRange(A.at("copies-supported"), 0, &Upper);
    if (Upper > 1) Caps.emplace_back(4, "Copies");
    R.MaxCopies = static_cast<uint32_t>(Upper);
  }
  if (Has(Strings(A, "multiple-document-handling-supported"), "separate-documents-collated-copies"))
    Caps.emplace_back(5, "Collation");
  if (Has(Sides, "one-sided")) Caps.emplace_back(12, "One Sided");
  if (Has(Sides, "two-sided-long-edge")) Caps.emplace_back(13, "Two Sided Long Edge");
  if (Has(Sides, "two-sided-short-edge")) Caps.emplace_back(14, "Two Sided Short Edge");
  for (int O : Ints(A, "orientation-requested-supported")) {
    if (O == IPP_ORIENT_PORTRAIT) Caps.emplace_back(15, "Portrait");
    if (O == IPP_ORIENT_LANDSCAPE) Caps.emplace_back(16, "Landscape");
    if (O == IPP_ORIENT_REVERSE_PORTRAIT) Caps.emplace_back(17, "Reverse Portrait");
    if (O == IPP_ORIENT_REVERSE_LANDSCAPE) Caps.emplace_back(18, "Reverse Landscape");
  }
  // Codes and descriptions go into two arrays that belong together by index, so both are filled
  // from the same pair. A colour queue with 1 to 99 copies and all three sides values, but no
  // collation or orientations, gives the codes 2, 3, 4, 12, 13, 14.
  for (const auto& [Code, Text] : Caps) {
    R.Capabilities.emplace_back(Code);
    R.CapabilityDescriptions.emplace_back(Text);
  }

  R.Caption = QueueName;
  R.CharSetsSupported = TextArray(Strings(A, "charset-supported"));
  if (const char* Info = Str(A, "printer-info")) R.Comment = Info;
  R.CreationClassName = "Win32_Printer";
  if (const char* Cs = Str(A, "charset-configured")) R.CurrentCharSet = Cs;
  if (const char* Nl = Str(A, "natural-language-configured")) R.CurrentNaturalLanguage = Nl;
  R.Default = IsDefault;
  if (auto C = Int(A, "copies-default")) R.DefaultCopies = static_cast<uint32_t>(*C);
  if (const char* F = Str(A, "document-format-default")) R.DefaultMimeType = F;
  if (auto N = Int(A, "number-up-default")) R.DefaultNumberUp = static_cast<uint32_t>(*N);
  // The default goes through the same name conversion as the list in PrinterPaperNames below, so
  // the two can be compared.
  if (const char* M = Str(A, "media-default")) R.DefaultPaperType = FamiliarPaperName(M);
  if (auto P = Int(A, "job-priority-default")) {
    R.DefaultPriority = static_cast<uint32_t>(*P);
    R.Priority = static_cast<uint32_t>(*P);
  }
  if (const char* Info = Str(A, "printer-info")) R.Description = Info;
  // Detected error state from the state reasons (2 = no error).
  uint16_t Detected = 2;
  // The record has room for one state, so the order of these tests is the ranking: a later match
  // replaces an earlier one. With "toner-low" and "media-jam" together the result goes from 5 to
  // 8, and a full output area replaces even offline.
  if (Reason("media-low")) Detected = 3;
  if (Reason("media-empty") || Reason("media-needed")) Detected = 4;
  if (Reason("toner-low") || Reason("marker-supply-low")) Detected = 5;
  if (Reason("toner-empty") || Reason("marker-supply-empty")) Detected = 6;
  if (Reason("door-open") || Reason("cover-open")) Detected = 7;
  if (Reason("media-jam")) Detected = 8;
  if (Offline) Detected = 9;
  if (Reason("output-area-full")) Detected = 11;
  R.DetectedErrorState = Detected;
  R.DeviceID = QueueName;
  R.Direct = false;
  if (Model != nullptr) R.DriverName = Model;
  const char* Uri = Str(A, "device-uri");
  std::string Scheme = Uri != nullptr ? std::string(Uri).substr(0, std::string(Uri).find(':')) : "";
  R.EnableBIDI = Scheme == "ipp" || Scheme == "ipps" || Scheme == "usb" || Scheme == "dnssd" ||
                 Scheme == "driverless";
  // The server's message is kept only when the queue is stopped or an error state was detected, so
  // an ordinary message of a working printer does not appear as an error.
  if (State == IPP_PSTATE_STOPPED || Detected != 2) {
    if (const char* Msg = Str(A, "printer-state-message"); Msg != nullptr && *Msg != '\0')
      R.ErrorDescription = Msg;
  }
  // The printer's status as the management class counts it: 3 idle, 4
  // printing, 6 stopped, 7 offline (unreachable); the extended status also
  // tells paused (8) and error (9).
  bool AnError = false;
  for (const auto& Item : Reasons) AnError = AnError || IsErrorReason(Item);
  // Any state other than these three, including the 0 used when none was sent, becomes 2.
  uint16_t Status = State == IPP_PSTATE_IDLE         ? 3
                    : State == IPP_PSTATE_PROCESSING ? 4
                    : State == IPP_PSTATE_STOPPED    ? 6
                                                     : 2;
  if (Offline) Status = 7;
  uint16_t Extended = Status;
  // Order matters: an error replaces paused, so a stopped queue with both has Status 6 and
  // Extended 9. The offline test keeps an unreachable printer from being shown as an error.
  if (State == IPP_PSTATE_STOPPED && Reason("paused")) Extended = 8;
  if (AnError && !Offline) Extended = 9;
  R.ExtendedPrinterStatus = Extended;
  R.PrinterStatus = Status;
  R.Hidden = false;
  if (auto Resolution = A.find("printer-resolution-default"); Resolution != A.end()) {
    int X = 0, Y = 0;
    // Negative values (quality codes) are taken unsigned, as the record holds them.
    if (ResolutionDpi(Resolution->second, X, Y)) {
      R.HorizontalResolution = static_cast<uint32_t>(X);
      R.VerticalResolution = static_cast<uint32_t>(Y);
    }
  }
  // Holds the jobs queued at this moment. A negative count is dropped because the unsigned cast
  // would turn it into a huge number.
  if (auto Queued = Int(A, "queued-job-count"); Queued && *Queued >= 0)
    R.JobCountSinceLastReset = static_cast<uint32_t>(*Queued);
  R.Local = !Remote;
  if (const char* Loc = Str(A, "printer-location")) R.Location = Loc;
  // The attribute may come as single numbers or as ranges, so the tag decides how each value is
  // read. Both 1, 2, 4, 16 and the range 1 to 16 give 16; starting at 1 keeps the result from
  // falling below one page per sheet.
  if (A.count("number-up-supported")) {
    int Max = 1;
    for (int I = 0; I < ippGetCount(A.at("number-up-supported")); ++I) {
      if (ippGetValueTag(A.at("number-up-supported")) == IPP_TAG_RANGE) {
        int Upper = 0;
        ippGetRange(A.at("number-up-supported"), I, &Upper);
        Max = std::max(Max, Upper);
      } else {
        Max = std::max(Max, ippGetInteger(A.at("number-up-supported"), I));
      }
    }
    R.MaxNumberUp = static_cast<uint32_t>(Max);
  }
  R.MimeTypesSupported = TextArray(Strings(A, "document-format-supported"));
  R.Name = QueueName;
  R.NaturalLanguagesSupported = TextArray(Strings(A, "generated-natural-language-supported"));
  R.Network = Remote;
  R.PaperTypesAvailable = TextArray(Strings(A, "media-type-supported"));
  if (Uri != nullptr) R.PortName = Uri;
  std::vector<std::string> Papers;
  for (const auto& M : Strings(A, "media-supported")) Papers.push_back(FamiliarPaperName(M));
  R.PrinterPaperNames = TextArray(Papers);
  // The spooler's status word: paused, error bits, printing.
  uint32_t Word = 0;
  // Unlike DetectedErrorState, these bits add up, so several conditions can be told at once. A
  // stopped queue with "media-empty" has 0x1 + 0x10 = 0x11, and 0x2 as well when IsErrorReason
  // accepts one of its reasons.
  if (State == IPP_PSTATE_STOPPED) Word |= 0x1;
  if (AnError) Word |= 0x2;
  if (Reason("media-jam")) Word |= 0x8;
  if (Reason("media-empty") || Reason("media-needed")) Word |= 0x10;
  if (Offline) Word |= 0x80;
  if (State == IPP_PSTATE_PROCESSING) Word |= 0x400;
  if (Reason("toner-empty") || Reason("marker-supply-empty")) Word |= 0x40000;
  if (Reason("door-open") || Reason("cover-open")) Word |= 0x400000;
  R.PrinterState = Word;
  if (Raw) R.PrintJobDataType = "RAW";
  R.Queued = true;
  R.RawOnly = Raw;
  // Only the first sheet is looked at, and "none" leaves the field unset.
  auto Sheets = Strings(A, "job-sheets-default");
  if (!Sheets.empty() && Sheets[0] != "none") R.SeparatorFile = Sheets[0];
  R.Shared = Shared;
  if (Shared) R.ShareName = QueueName;
  R.SpoolEnabled = true;
  R.SystemCreationClassName = "Win32_ComputerSystem";
  R.SystemName = HostName;
  R.WorkOffline = Offline;
  Queue.State = State;
  // A queue that does not say whether it accepts jobs is taken to accept them. This holds for
  // lists made with RequestBasicAttributes, which does not ask for it.
  Queue.Accepting =
      !A.count("printer-is-accepting-jobs") || ippGetBoolean(A.at("printer-is-accepting-jobs"), 0);
  Queue.Reasons = Reasons;
  // 0 stands for an unknown time; BasicQueues neither reuses nor remembers capabilities under that
  // stamp.
  Queue.ConfigChanged = Int(A, "printer-config-change-time").value_or(0);
  return Queue;
}

}  // namespace

// Has to cover the names MakeQueue reads. A name missing here causes no failure: the field just
// stays unset or gets its default, so a new field there needs its attribute added here as well.
void RequestRecordAttributes(ipp_t* Request) {
  static const char* const Names[] = {"charset-configured",
                                      "charset-supported",
                                      "color-supported",
                                      "copies-default",
                                      "copies-supported",
                                      "device-uri",
                                      "document-format-default",
                                      "document-format-supported",
                                      "generated-natural-language-supported",
                                      "job-priority-default",
                                      "job-sheets-default",
                                      "job-sheets-supported",
                                      "media-default",
                                      "media-supported",
                                      "media-type-supported",
                                      "multiple-document-handling-supported",
                                      "natural-language-configured",
                                      "number-up-default",
                                      "number-up-supported",
                                      "orientation-requested-supported",
                                      "pages-per-minute",
                                      "printer-config-change-time",
                                      "printer-info",
                                      "printer-is-accepting-jobs",
                                      "printer-is-shared",
                                      "printer-location",
                                      "printer-make-and-model",
                                      "printer-name",
                                      "printer-resolution-default",
                                      "printer-state",
                                      "printer-state-message",
                                      "printer-state-reasons",
                                      "printer-type",
                                      "queued-job-count",
                                      "sides-supported"};
  ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(Names)), nullptr, Names);
}

// The change time must stay in this list: without it every stamp would be 0 and BasicQueues would
// read all capabilities again at each call.
void RequestBasicAttributes(ipp_t* Request) {
  // The record fields of the basic list, and when each queue's capabilities
  // last changed; without the long format and language lists.
  static const char* const Names[] = {"device-uri",
                                      "printer-config-change-time",
                                      "printer-is-shared",
                                      "printer-make-and-model",
                                      "printer-name",
                                      "printer-state",
                                      "printer-state-reasons",
                                      "printer-type"};
  ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(Names)), nullptr, Names);
}

std::string LocalHostName() {
  // The buffer starts zeroed and its last byte is held back, so the name is terminated even if
  // gethostname cuts it short. On failure the result is empty.
  char Name[256] = {};
  if (gethostname(Name, sizeof(Name) - 1) != 0) return {};
  return Name;
}

// A null name asks libcups for the default destination. The destination belongs to the caller, so
// its name is copied before it is freed. An empty result covers both no default and a failed
// look-up; callers that need to know check their clock.
std::string UserDefaultPrinter(http_t* Http) {
  std::string Name;
  if (cups_dest_t* Default = cupsGetNamedDest(Http, nullptr, nullptr)) {
    Name = Default->name;
    cupsFreeDests(1, Default);
  }
  return Name;
}

// Keeps the order of the response. The context is the same for all queues, so its look-ups are
// made once by the caller and not per printer.
std::vector<TQueueInfo> QueuesFromResponse(ipp_t* Response, const TQueueContext& Context) {
  std::vector<TQueueInfo> Queues;
  ForEachPrinter(Response, [&](const TIppGroup& A) { Queues.push_back(MakeQueue(A, Context)); });
  return Queues;
}

// These are the names CapabilitiesFromAttributes relies on. The media names are asked for so that
// their presence can rule a queue out, and the model and type so that a raw local queue can be
// recognised.
const std::vector<const char*>& CapabilityAttributes() {
  // Without media-col-database: large, and only present with media-supported.
  static const std::vector<const char*> Names = {
      "media-size-supported",         "media-source-supported", "media-supported",
      "printer-make-and-model",       "printer-name",           "printer-resolution-default",
      "printer-resolution-supported", "printer-type",           "sides-supported"};
  return Names;
}

// Returns nothing unless the attributes alone settle the capabilities; the caller then selects the
// queue and reads it through a printer object. In doubt it declines, which costs time but gives no
// wrong papers or trays.
std::optional<TPrinterCapabilities> CapabilitiesFromAttributes(const TIppGroup& A) {
  // A raw queue by its own word: a queue whose driver is being changed may
  // be listed for a moment without its papers.
  const char* Model = Str(A, "printer-make-and-model");
  if (Model == nullptr || std::string(Model) != "Local Raw Printer") return std::nullopt;
  const int Type = Int(A, "printer-type").value_or(0);
  // Classes and remote queues are left out even when they carry the raw model text.
  if ((Type & (CUPS_PRINTER_CLASS | CUPS_PRINTER_REMOTE)) != 0) return std::nullopt;
  // Presence alone is enough to decline, whatever the value: the built-in papers and the empty
  // tray list below would be wrong for a queue that names its own. The database is tested too, for
  // responses that were asked for more than CapabilityAttributes.
  for (const char* Name :
       {"media-supported", "media-size-supported", "media-col-database", "media-source-supported"})
    if (A.count(Name)) return std::nullopt;
  // Gives nullptr for an absent attribute, so the helpers below receive missing values in one
  // form.
  auto Find = [&](const char* Name) -> ipp_attribute_t* {
    auto It = A.find(Name);
    return It != A.end() ? It->second : nullptr;
  };
  // As its printer object reads it: no trays, the built-in papers,
  // its resolution (72 dpi when it tells none) and its sides.
  TPrinterCapabilities Caps;
  Caps.Papers = BuiltInPaperNames();
  int X = 0, Y = 0;
  QueueResolutionDpi(Find("printer-resolution-default"), Find("printer-resolution-supported"), X,
                     Y);
  // Each axis falls back separately: 600 by 0 becomes 600 by 72. Starting X and Y at 0 makes the
  // fallback apply when nothing was found.
  Caps.XDPI = X > 0 ? X : 72;
  Caps.YDPI = Y > 0 ? Y : 72;
  Caps.Duplex = TwoSidedSupported(Find("sides-supported"));
  return Caps;
}

}  // namespace zelvio
