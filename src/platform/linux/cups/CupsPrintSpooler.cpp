/*
 * Gives a print job a printer object of its own, and asks or cancels on the server when no job
 * printer is at hand. Every request here is bounded by Limit, and the job printers also carry the
 * caller's Cancelled flag. A failed cancel comes back as text, where an empty string means there
 * is nothing to report.
 */
#include "platform/linux/cups/CupsPrintSpooler.h"

#include <cups/cups.h>

#include <cstdio>

#include "platform/linux/cups/CupsIpp.h"
#include "platform/linux/cups/CupsPrinter.h"

namespace zelvio {

std::unique_ptr<TPrinter> TCupsPrintSpooler::NewJobPrinter(const std::atomic<bool>* Cancelled) {
  TRequestLimits Limits;
  Limits.Timeout = Limit;
  Limits.Cancelled = Cancelled;
  return std::make_unique<TCupsPrinter>(Limits, true);
}

std::string TCupsPrintSpooler::UserName() const {
  // The name CUPS sends as requesting-user-name with every job of ours.
  const char* Name = cupsUser();
  return Name == nullptr ? std::string() : std::string(Name);
}

std::string TCupsPrintSpooler::DefaultQueue(const std::atomic<bool>* Cancelled) {
  // Listed refers into this short-lived object, so the name is copied out before the object goes.
  const std::unique_ptr<TPrinter> Printer = NewJobPrinter(Cancelled);
  const TStringList& Listed = Printer->Printers();
  const std::string Default = Listed.Empty() ? std::string() : Listed[0];
  RememberDefaultQueue(Default);
  return Default;
}

std::string TCupsPrintSpooler::CancelJob(uint32_t JobId) {
  TRequestLimits Limits;
  Limits.Timeout = Limit;
  TRequestClock Clock(Limits);
  const THttpConnection Http(ConnectToServer(&Clock));
  if (!Http) return RequestErrorText(&Clock);
  ipp_t* Request = ippNewRequest(IPP_OP_CANCEL_JOB);
  char Uri[64];
  // The longest result, with job 4294967295, is 31 characters and fits the buffer.
  std::snprintf(Uri, sizeof(Uri), "ipp://localhost/jobs/%u", static_cast<unsigned>(JobId));
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, Uri);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // cupsDoRequest frees Request itself, so the response alone needs an owner.
  const TIppResponse Response(cupsDoRequest(Http.get(), Request, "/jobs/"));
  const ipp_status_t Status = cupsLastError();
  std::string Error;
  // A job that has ended already cannot be cancelled: nothing to do.
  if (Status > IPP_STATUS_OK_CONFLICTING && Status != IPP_STATUS_ERROR_NOT_POSSIBLE)
    Error = RequestErrorText(&Clock);
  return Error;
}

}  // namespace zelvio
