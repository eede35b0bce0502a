#pragma once
// One status of a print job as the page receives it, its JSON form, the
// names of a status word, and the status word of a CUPS job state.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "printers/Nullable.h"

namespace zelvio {

using TNullableTime = TNullable<std::chrono::system_clock::time_point>;

// Every field starts without value; those without value become JSON null.
// The dates are the local times at which the watcher handled the event that
// brought the job into that phase.
struct TPrintJobStatus {
  TNullable<uint32_t> Id;
  TNullable<std::string> DocumentName;
  TNullable<std::string> Paper;
  TNullable<uint32_t> Priority;
  TNullable<uint32_t> State;  // status word (StatusNames bits)
  TNullable<std::string> StateDescription;
  TNullableTime DateCreation;
  TNullableTime DateProcessing;
  TNullableTime DateCompleted;
  TNullable<uint32_t> TotalPages;
  TNullable<uint32_t> CompletedPages;
  TNullable<std::string> PrinterName;
  TNullable<std::string> UserName;
  // Not sent as such: when the print system has stopped the job (it waits
  // for someone to restart it) or aborted it, its own reason: the job's
  // printer-state message and its job-state-reasons. Empty otherwise.
  std::string SystemFailure;
};

// Why a job in JobState 6 (stopped) or 8 (aborted) is there: "The print
// system stopped the job" (or "aborted"), then ": " and Message (the job's
// job-printer-state-message, or the event's text when that is empty) and
// the job-state-reasons in parentheses; empty for the other states and for
// a job shown stopped because its printer is ("printer-stopped").
std::string JobFailureText(int JobState, const std::string& Message,
                           const std::vector<std::string>& JobReasons);

// The thirteen keys in the page's order: "id", "state", "state-description",
// "completed-pages", "date-completed", "date-creation", "date-processing",
// "name", "printer", "total-pages", "user", "paper", "priority" (an ordered
// object, so that the text keeps this order).
nlohmann::ordered_json PrintJobStatusToJSON(const TPrintJobStatus& Status);

// The names of the set bits of a status word, in the table's output order
// ("BUSY" ... "WARMING_UP"); bits not in the table are ignored.
std::vector<std::string> StatusNames(uint32_t Status);
// The names joined with "," (empty when no bit is named).
std::string StatusNamesText(uint32_t Status);

// Status word bits.
enum : uint32_t {
  psPaused = 0x1,
  psError = 0x2,
  psPendingDeletion = 0x4,
  psPaperJam = 0x8,
  psPaperOut = 0x10,
  psManualFeed = 0x20,
  psPaperProblem = 0x40,
  psOffline = 0x80,
  psIoActive = 0x100,
  psBusy = 0x200,
  psPrinting = 0x400,
  psOutputBinFull = 0x800,
  psNotAvailable = 0x1000,
  psWaiting = 0x2000,
  psProcessing = 0x4000,
  psInitializing = 0x8000,
  psWarmingUp = 0x10000,
  psTonerLow = 0x20000,
  psNoToner = 0x40000,
  psPagePunt = 0x80000,
  psUserIntervention = 0x100000,
  psOutOfMemory = 0x200000,
  psDoorOpen = 0x400000,
  psServerUnknown = 0x800000,
  psPowerSave = 0x1000000,
};

// The status word of a CUPS job: its state (3 pending ... 9 completed), its
// job-state-reasons, and, while it waits for the printer or is on it, the
// printer's condition: PrinterState 5 (stopped) adds PAUSED, each of the
// printer-state-reasons its bits (paper out, jam, toner, door, offline,
// ...), and a reason of severity error adds ERROR.
uint32_t JobStatusWord(int JobState, const std::vector<std::string>& JobReasons,
                       const std::vector<std::string>& PrinterReasons, int PrinterState = 0);

// True for a printer-state-reasons keyword of severity error
// ("media-empty-error").
bool IsErrorReason(const std::string& Reason);

// True for the states in which a job has left the queue (cancelled,
// aborted, completed).
inline bool JobEnded(int JobState) { return JobState >= 7; }

}  // namespace zelvio
