#include "printers/PrintJobStatus.h"

#include <algorithm>

#include "core/KorUtils.h"

namespace zelvio {

namespace {

// The named bits in output order (the order of the names, not of the bits).
struct TStatusName {
  uint32_t Bit;
  const char* Name;
};
// A word with psTonerLow and psBusy set lists BUSY before TONER_LOW, whatever the bit values are.
// A bit without a row here is left out silently.
const TStatusName StatusNameTable[] = {
    {psBusy, "BUSY"},
    {psDoorOpen, "DOOR_OPEN"},
    {psError, "ERROR"},
    {psInitializing, "INITIALIZING"},
    {psIoActive, "IO_ACTIVE"},
    {psManualFeed, "MANUAL_FEED"},
    {psNoToner, "NO_TONER"},
    {psNotAvailable, "NOT_AVAILABLE"},
    {psOffline, "OFFLINE"},
    {psOutOfMemory, "OUT_OF_MEMORY"},
    {psOutputBinFull, "OUTPUT_BIN_FULL"},
    {psPagePunt, "PAGE_PUNT"},
    {psPaperJam, "PAPER_JAM"},
    {psPaperOut, "PAPER_OUT"},
    {psPaperProblem, "PAPER_PROBLEM"},
    {psPaused, "PAUSED"},
    {psPendingDeletion, "PENDING_DELETION"},
    {psPowerSave, "POWER_SAVE"},
    {psPrinting, "PRINTING"},
    {psProcessing, "PROCESSING"},
    {psServerUnknown, "SERVER_UNKNOWN"},
    {psTonerLow, "TONER_LOW"},
    {psUserIntervention, "USER_INTERVENTION"},
    {psWaiting, "WAITING"},
    {psWarmingUp, "WARMING_UP"},
};

// From CUPS to the status word: the job's state, each of its
// job-state-reasons, and (while the job is on the printer) each of the
// printer's printer-state-reasons, without the -error/-warning/-report
// suffix. Every matching row adds its bits; anything else adds none.
enum TStatusSource { ssJobState, ssJobReason, ssPrinterReason };
struct TStatusRule {
  TStatusSource Source;
  int State;            // ssJobState rows
  // Null in the state rows, so Source has to be checked before this is compared.
  const char* Keyword;  // reason rows
  uint32_t Bits;
};
const TStatusRule StatusRules[] = {
    {ssJobState, 3, nullptr, psWaiting},                    // pending
    {ssJobState, 4, nullptr, psPaused},                     // pending-held
    {ssJobState, 5, nullptr, psPrinting},                   // processing
    {ssJobState, 6, nullptr, psPaused},                     // processing-stopped
    {ssJobState, 7, nullptr, psPendingDeletion},            // canceled
    {ssJobState, 8, nullptr, psError | psPendingDeletion},  // aborted
    {ssJobState, 9, nullptr, 0},                            // completed
    {ssJobReason, 0, "job-incoming", psProcessing},
    {ssJobReason, 0, "job-queued", psWaiting},
    {ssJobReason, 0, "job-printing", psPrinting},
    {ssJobReason, 0, "job-transforming", psProcessing},
    {ssJobReason, 0, "job-queued-for-marker", psWaiting},
    {ssJobReason, 0, "job-hold-until-specified", psPaused},
    {ssJobReason, 0, "job-held-for-review", psPaused},
    {ssJobReason, 0, "cups-held-for-authentication", psPaused | psUserIntervention},
    // Held until someone gives the job's password or releases it.
    {ssJobReason, 0, "job-password-wait", psPaused | psUserIntervention},
    {ssJobReason, 0, "job-release-wait", psPaused | psUserIntervention},
    {ssJobReason, 0, "printer-stopped", psPaused},
    {ssJobReason, 0, "printer-stopped-partly", psPaused},
    {ssJobReason, 0, "document-format-error", psError},
    {ssJobReason, 0, "document-unprintable-error", psError},
    {ssJobReason, 0, "document-access-error", psError},
    {ssJobReason, 0, "unsupported-document-format", psError},
    {ssJobReason, 0, "compression-error", psError},
    {ssJobReason, 0, "aborted-by-system", psError},
    {ssJobReason, 0, "job-completed-with-errors", psError},
    {ssJobReason, 0, "job-canceled-by-user", psPendingDeletion},
    {ssJobReason, 0, "job-canceled-by-operator", psPendingDeletion},
    {ssJobReason, 0, "job-canceled-at-device", psPendingDeletion},
    {ssPrinterReason, 0, "media-jam", psPaperJam},
    {ssPrinterReason, 0, "media-empty", psPaperOut},
    {ssPrinterReason, 0, "media-needed", psPaperOut},
    {ssPrinterReason, 0, "input-tray-missing", psPaperProblem},
    {ssPrinterReason, 0, "toner-low", psTonerLow},
    {ssPrinterReason, 0, "marker-supply-low", psTonerLow},
    {ssPrinterReason, 0, "toner-empty", psNoToner},
    {ssPrinterReason, 0, "marker-supply-empty", psNoToner},
    {ssPrinterReason, 0, "door-open", psDoorOpen},
    {ssPrinterReason, 0, "cover-open", psDoorOpen},
    {ssPrinterReason, 0, "interlock-open", psDoorOpen},
    {ssPrinterReason, 0, "offline", psOffline},
    {ssPrinterReason, 0, "shutdown", psOffline},
    {ssPrinterReason, 0, "timed-out", psOffline},
    {ssPrinterReason, 0, "output-area-full", psOutputBinFull},
    {ssPrinterReason, 0, "spool-area-full", psOutOfMemory},
    {ssPrinterReason, 0, "paused", psPaused},
};

// Removes one suffix at most: media-jam-warning becomes media-jam, and media-jam stays as it is.
// The strict size test keeps a reason that consists of nothing but a suffix from becoming empty.
std::string WithoutSeverity(const std::string& Reason) {
  for (const char* Suffix : {"-error", "-warning", "-report"}) {
    const std::string S = Suffix;
    if (Reason.size() > S.size() && Reason.compare(Reason.size() - S.size(), S.size(), S) == 0)
      return Reason.substr(0, Reason.size() - S.size());
  }
  return Reason;
}

uint32_t ReasonBits(TStatusSource Source, const std::string& Reason) {
  uint32_t Bits = 0;
  // The Source test must stay first: it skips the state rows, and comparing a string with their
  // null Keyword would be undefined behaviour.
  for (const auto& Rule : StatusRules)
    if (Rule.Source == Source && Reason == Rule.Keyword) Bits |= Rule.Bits;
  return Bits;
}

template <class T>
nlohmann::ordered_json Value(const TNullable<T>& V) {
  return V.HasValue() ? nlohmann::ordered_json(V.Value()) : nlohmann::ordered_json(nullptr);
}

// Times need their own helper because they pass through FormatJsonTime, whereas Value stores the
// content directly.
nlohmann::ordered_json Date(const TNullableTime& V) {
  return V.HasValue() ? nlohmann::ordered_json(FormatJsonTime(V.Value()))
                      : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Each key is written even when its field is empty, with null as the value, so readers can rely on
// its presence. The ordered JSON type keeps the keys in the order of these assignments.
nlohmann::ordered_json PrintJobStatusToJSON(const TPrintJobStatus& S) {
  nlohmann::ordered_json J;
  J["id"] = Value(S.Id);
  J["state"] = Value(S.State);
  J["state-description"] = Value(S.StateDescription);
  J["completed-pages"] = Value(S.CompletedPages);
  J["date-completed"] = Date(S.DateCompleted);
  J["date-creation"] = Date(S.DateCreation);
  J["date-processing"] = Date(S.DateProcessing);
  J["name"] = Value(S.DocumentName);
  J["printer"] = Value(S.PrinterName);
  J["total-pages"] = Value(S.TotalPages);
  J["user"] = Value(S.UserName);
  J["paper"] = Value(S.Paper);
  J["priority"] = Value(S.Priority);
  return J;
}

std::vector<std::string> StatusNames(uint32_t Status) {
  std::vector<std::string> Names;
  for (const auto& Entry : StatusNameTable)
    if ((Status & Entry.Bit) != 0) Names.emplace_back(Entry.Name);
  return Names;
}

// Names are joined by a comma without a space, and a word with no named bit gives an empty string.
std::string StatusNamesText(uint32_t Status) {
  std::string Text;
  for (const auto& Name : StatusNames(Status)) {
    if (!Text.empty()) Text += ',';
    Text += Name;
  }
  return Text;
}

uint32_t JobStatusWord(int JobState, const std::vector<std::string>& JobReasons,
                       const std::vector<std::string>& PrinterReasons, int PrinterState) {
  uint32_t Bits = 0;
  // A job created before its document arrives is held while the document
  // comes in ("job-incoming"): it is being spooled, not paused.
  const bool Incoming = JobState == 4 && std::find(JobReasons.begin(), JobReasons.end(),
                                                   "job-incoming") != JobReasons.end();
  for (const auto& Rule : StatusRules)
    if (Rule.Source == ssJobState && Rule.State == JobState && !Incoming) Bits |= Rule.Bits;
  for (const auto& Reason : JobReasons) Bits |= ReasonBits(ssJobReason, Reason);
  // The printer's condition concerns a job that waits for it or is on it
  // (not one held, nor one that has ended): a stopped printer pauses it, an
  // error of the printer is its error too.
  if (JobState == 3 || JobState == 5 || JobState == 6) {
    if (PrinterState == 5) Bits |= psPaused;
    for (const auto& Reason : PrinterReasons) {
      Bits |= ReasonBits(ssPrinterReason, WithoutSeverity(Reason));
      if (IsErrorReason(Reason)) Bits |= psError;
    }
  }
  return Bits;
}

std::string JobFailureText(int JobState, const std::string& Message,
                           const std::vector<std::string>& JobReasons) {
  if (JobState != 6 && JobState != 8) return {};
  // A job on a printer someone stopped is shown stopped too: it goes on
  // when the printer does.
  for (const auto& Reason : JobReasons)
    if (JobState == 6 && Reason.rfind("printer-stopped", 0) == 0) return {};
  std::string Reasons;
  for (const auto& Reason : JobReasons)
    if (Reason != "none") Reasons += (Reasons.empty() ? "" : ", ") + Reason;
  std::string Text =
      JobState == 6 ? "The print system stopped the job" : "The print system aborted the job";
  if (!Message.empty()) Text += ": " + Message;
  return Reasons.empty() ? Text : Text + " (" + Reasons + ")";
}

bool IsErrorReason(const std::string& Reason) {
  static const std::string Suffix = "-error";
  return Reason.size() > Suffix.size() &&
         Reason.compare(Reason.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

}  // namespace zelvio
