#include "platform/linux/cups/CupsEvents.h"

#include <cups/cups.h>

#include <cmath>
#include <cstring>

#include "platform/linux/cups/CupsIpp.h"
#include "platform/linux/cups/CupsPrinterRecord.h"

namespace zelvio {

namespace {

// How long a subscription lives on the server without renewal: one left
// behind by a crashed process goes away by itself (CUPS keeps at most 100).
constexpr int LeaseSeconds = 3600;
// A third of the lease. With regular polling, a renewal that fails after 20 minutes gets another
// try at about 40, before the 60 minutes are over.
constexpr auto RenewEvery = std::chrono::minutes(20);
constexpr double TimeoutStep = 0.25;

const char* const ServerUri = "ipp://localhost/";

// The result is a raw pointer because cupsDoRequest takes the request over and frees it, whether
// or not an answer comes. A request that is not sent would have to be freed by the caller.
ipp_t* NewRequest(ipp_op_t Op) {
  ipp_t* Request = ippNewRequest(Op);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return Request;
}

// Keeps the server's order and skips values that are not strings. A missing attribute gives an
// empty list.
std::vector<std::string> Strings(ipp_attribute_t* Attr) {
  std::vector<std::string> Result;
  for (int I = 0; Attr != nullptr && I < ippGetCount(Attr); ++I)
    if (const char* S = ippGetString(Attr, I, nullptr)) Result.emplace_back(S);
  return Result;
}

// Looks at the first value only. Callers cannot tell a missing attribute from an empty string.
std::string String(ipp_attribute_t* Attr) {
  const char* S = Attr != nullptr ? ippGetString(Attr, 0, nullptr) : nullptr;
  return S != nullptr ? S : "";
}

// Keeps "not reported" apart from zero: 0 comes back as 0, while a missing attribute or a value
// such as -1 gives nullopt instead of wrapping round to a huge number.
std::optional<uint32_t> Unsigned(ipp_attribute_t* Attr) {
  if (Attr == nullptr || ippGetCount(Attr) < 1) return std::nullopt;
  const int V = ippGetInteger(Attr, 0);
  if (V < 0) return std::nullopt;
  return static_cast<uint32_t>(V);
}

std::string LastPathPart(const std::string& Uri) {
  const auto Slash = Uri.rfind('/');
  return Slash == std::string::npos ? Uri : Uri.substr(Slash + 1);
}

// The success codes are the lowest IPP status values and end at IPP_STATUS_OK_CONFLICTING, so one
// comparison covers them. No response at all counts as failure.
bool Succeeded(ipp_t* Response) {
  return Response != nullptr && ippGetStatusCode(Response) <= IPP_STATUS_OK_CONFLICTING;
}

// GetJob asks for just these, so an attribute it is to read must be listed here as well, or the
// server leaves it out and it looks absent.
const char* const JobAttributes[] = {"job-id",
                                     "job-state",
                                     "job-state-reasons",
                                     "job-name",
                                     "job-printer-uri",
                                     "media",
                                     "media-col",
                                     "job-priority",
                                     "job-impressions",
                                     "job-impressions-completed",
                                     "job-pages",
                                     "job-pages-completed",
                                     "job-originating-user-name",
                                     "job-hold-until",
                                     "job-printer-state-message"};

}  // namespace

struct TCupsSubscription::THttp {
  THttpConnection Connection;
  int Waited = 0;  // milliseconds the current request has waited
};

TCupsSubscription::TCupsSubscription(std::vector<std::string> EventNames,
                                     std::chrono::milliseconds AnswerTimeout,
                                     std::string RecipientUri)
    : Events(std::move(EventNames)),
      Recipient(std::move(RecipientUri)),
      AnswerTimeoutMs(static_cast<int>(AnswerTimeout.count())) {}

bool TCupsSubscription::KeepAlive() {
  if (!Http || Id == 0) return false;
  if (std::chrono::steady_clock::now() - Renewed <= RenewEvery) return true;
  return Renew();
}

// Closes the connection only. A subscription that was not cancelled before this stays on the
// server until its lease ends.
TCupsSubscription::~TCupsSubscription() { Disconnect(); }

bool TCupsSubscription::Open(std::string& Error, bool& Lost) {
  Lost = false;
  Interrupted.store(false);
  if (!Http) {
    auto H = std::make_unique<THttp>();
    H->Connection.reset(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                                     1, 2000, nullptr));
    if (!H->Connection) {
      Error = std::string("cannot connect to the CUPS server ") + cupsServer() + ": " +
              cupsLastErrorString();
      return false;
    }
    // Gives up when stopping, or when the server stays silent too long.
    httpSetTimeout(
        H->Connection.get(), TimeoutStep,
        [](http_t*, void* Data) -> int {
          auto* Self = static_cast<TCupsSubscription*>(Data);
          if (Self->Interrupted.load()) return 0;
          Self->Http->Waited += static_cast<int>(TimeoutStep * 1000);
          return Self->Http->Waited < Self->AnswerTimeoutMs ? 1 : 0;
        },
        this);
    std::lock_guard Guard(HttpLock);
    Http = std::move(H);
  }
  if (Id != 0) {
    // After a lost connection the server may have restarted and forgotten
    // events, or kept a subscription whose numbering went back: start anew.
    // A cancellation the server did not answer is tried again later, so
    // that outages do not pile subscriptions up on the server.
    Http->Waited = 0;
    const bool Answered = CancelOnServer(Http->Connection.get(), Id);
    if (!Answered) Uncancelled.push_back(Id);
    Id = 0;
    Lost = true;
    if (Answered) CancelUncancelled(Http->Connection.get());
  } else {
    CancelUncancelled(Http->Connection.get());
  }
  if (!Create(Error)) {
    Disconnect();
    return false;
  }
  return true;
}

// Takes the connection as a parameter because Cancel uses one of its own, at a time when Http is
// already gone.
bool TCupsSubscription::CancelOnServer(http_t* Connection, int Old) {
  ipp_t* Request = NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ServerUri);
  ippAddInteger(Request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", Old);
  TIpp Response(cupsDoRequest(Connection, Request, "/"));
  // Any answer settles it: cancelled, or unknown to the server (it restarted
  // or the lease ran out).
  return Response != nullptr;
}

void TCupsSubscription::CancelUncancelled(http_t* Connection) {
  // An id leaves the list only once the server has answered for it. At the first silence the loop
  // stops, and that id and those before it stay for a later attempt.
  while (!Uncancelled.empty()) {
    // Http is null when Cancel calls this, since it disconnects first.
    if (Http) Http->Waited = 0;
    if (!CancelOnServer(Connection, Uncancelled.back())) return;
    Uncancelled.pop_back();
  }
}

bool TCupsSubscription::Create(std::string& Error) {
  ipp_t* Request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ServerUri);
  std::vector<const char*> Names;
  for (const auto& E : Events) Names.push_back(E.c_str());
  ippAddStrings(Request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(Names.size()), nullptr, Names.data());
  if (Recipient.empty())
    ippAddString(Request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
  else
    ippAddString(Request, IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr,
                 Recipient.c_str());
  ippAddInteger(Request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                LeaseSeconds);
  Http->Waited = 0;
  TIpp Response(cupsDoRequest(Http->Connection.get(), Request, "/"));
  ipp_attribute_t* IdAttr =
      Succeeded(Response.get())
          ? ippFindAttribute(Response.get(), "notify-subscription-id", IPP_TAG_INTEGER)
          : nullptr;
  if (IdAttr == nullptr) {
    Error = std::string("the CUPS server refused the event subscription: ") + cupsLastErrorString();
    return false;
  }
  Id = ippGetInteger(IdAttr, 0);
  NextSequence = 1;
  Renewed = std::chrono::steady_clock::now();
  return true;
}

bool TCupsSubscription::Renew() {
  ipp_t* Request = NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ServerUri);
  ippAddInteger(Request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", Id);
  ippAddInteger(Request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                LeaseSeconds);
  Http->Waited = 0;
  TIpp Response(cupsDoRequest(Http->Connection.get(), Request, "/"));
  Renewed = std::chrono::steady_clock::now();
  return Succeeded(Response.get());
}

namespace {

// Why the connection to the CUPS server is gone, in words: libcups says
// "Success" (errno 0) when the server just closed the connection.
std::string LostServerText(bool NoAnswer, bool TimedOut) {
  if (TimedOut) return "lost the CUPS server: it did not answer in time";
  const ipp_status_t Last = cupsLastError();
  const std::string Text = cupsLastErrorString() != nullptr ? cupsLastErrorString() : "";
  if (Last > IPP_STATUS_OK_CONFLICTING && !Text.empty() && Text != "Success" &&
      Text != std::strerror(0))
    return "lost the CUPS server: " + Text;
  return NoAnswer ? "lost the CUPS server: it closed the connection without answering"
                  : "lost the CUPS server: it closed the connection";
}

}  // namespace

bool TCupsSubscription::Poll(std::vector<TPrintEvent>& Out, bool& Lost, std::string& Error) {
  Lost = false;
  if (!Http || Id == 0) {
    Error = "not connected";
    return false;
  }
  if (std::chrono::steady_clock::now() - Renewed > RenewEvery) Renew();

  ipp_t* Request = NewRequest(IPP_OP_GET_NOTIFICATIONS);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ServerUri);
  ippAddInteger(Request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", Id);
  ippAddInteger(Request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                NextSequence);
  Http->Waited = 0;
  TIpp Response(cupsDoRequest(Http->Connection.get(), Request, "/"));
  if (Response == nullptr || httpGetFd(Http->Connection.get()) < 0) {
    Error = LostServerText(Response == nullptr, Http->Waited >= AnswerTimeoutMs);
    return false;
  }
  const ipp_status_t Status = ippGetStatusCode(Response.get());
  if (Status == IPP_STATUS_ERROR_NOT_FOUND) {
    // The server forgot the subscription (restart, expiry): subscribe again.
    Id = 0;
    Lost = true;
    if (!Create(Error)) return false;
    return true;
  }
  if (Status > IPP_STATUS_OK_CONFLICTING) {
    Error = std::string("reading CUPS events failed: ") + cupsLastErrorString();
    return false;
  }

  const size_t First = Out.size();
  TPrintEvent* Event = nullptr;
  for (ipp_attribute_t* Attr = ippFirstAttribute(Response.get()); Attr != nullptr;
       Attr = ippNextAttribute(Response.get())) {
    if (ippGetName(Attr) == nullptr || ippGetGroupTag(Attr) != IPP_TAG_EVENT_NOTIFICATION) {
      Event = nullptr;
      continue;
    }
    if (Event == nullptr) Event = &Out.emplace_back();
    const std::string Name = ippGetName(Attr);
    if (Name == "notify-sequence-number")
      Event->Sequence = ippGetInteger(Attr, 0);
    else if (Name == "notify-subscribed-event")
      Event->Event = String(Attr);
    else if (Name == "notify-text")
      Event->Text = String(Attr);
    else if (Name == "printer-name")
      Event->PrinterName = String(Attr);
    else if (Name == "printer-state")
      Event->PrinterState = ippGetInteger(Attr, 0);
    else if (Name == "printer-state-reasons")
      Event->PrinterReasons = Strings(Attr);
    else if (Name == "printer-is-accepting-jobs")
      Event->PrinterAccepting = ippGetBoolean(Attr, 0) != 0;
    else if (Name == "notify-job-id")
      Event->JobId = Unsigned(Attr).value_or(0);
    else if (Name == "job-state")
      Event->JobState = ippGetInteger(Attr, 0);
    else if (Name == "job-state-reasons")
      Event->JobReasons = Strings(Attr);
    else if (Name == "job-name")
      Event->JobName = String(Attr);
    else if (Name == "job-impressions-completed")
      Event->ImpressionsCompleted = Unsigned(Attr);
  }
  if (Out.size() > First) {
    if (Out[First].Sequence > NextSequence) Lost = true;  // CUPS dropped the ones between
    NextSequence = Out.back().Sequence + 1;
  }
  return true;
}

// The connection is closed when Old goes out of scope, after the lock is released. By then Http is
// null, so Interrupt cannot reach a connection being closed. Id is kept for Open or Cancel.
void TCupsSubscription::Disconnect() {
  std::unique_ptr<THttp> Old;
  {
    std::lock_guard Guard(HttpLock);
    Old = std::move(Http);
  }
}

void TCupsSubscription::Interrupt() {
  Interrupted.store(true);
  std::lock_guard Guard(HttpLock);
  if (Http && Http->Connection) httpShutdown(Http->Connection.get());
}

void TCupsSubscription::Cancel() {
  Disconnect();
  if (Id != 0) Uncancelled.push_back(Id);
  Id = 0;
  if (Uncancelled.empty()) return;
  const THttpConnection H(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 500, nullptr));
  if (!H) return;
  // A silent server must not hold up the shutdown: the first request that
  // gets no answer ends the attempt (the leases end those left behind).
  httpSetTimeout(
      H.get(), 0.5, [](http_t*, void*) { return 0; }, nullptr);
  CancelUncancelled(H.get());
}

TLookup TCupsSubscription::GetJob(uint32_t JobId, TJobInfo& Info) {
  if (!Http) return TLookup::lkFailed;
  ipp_t* Request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char Uri[HTTP_MAX_URI];
  snprintf(Uri, sizeof(Uri), "ipp://localhost/jobs/%u", JobId);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, Uri);
  ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(JobAttributes)), nullptr, JobAttributes);
  Http->Waited = 0;
  TIpp Response(cupsDoRequest(Http->Connection.get(), Request, "/"));
  if (Response == nullptr) return TLookup::lkFailed;
  if (ippGetStatusCode(Response.get()) == IPP_STATUS_ERROR_NOT_FOUND) return TLookup::lkNotFound;
  if (!Succeeded(Response.get())) return TLookup::lkFailed;
  ipp_t* R = Response.get();
  Info = TJobInfo{};
  Info.Id = JobId;
  if (auto* A = ippFindAttribute(R, "job-state", IPP_TAG_ENUM)) Info.State = ippGetInteger(A, 0);
  Info.Reasons = Strings(ippFindAttribute(R, "job-state-reasons", IPP_TAG_KEYWORD));
  Info.Name = String(ippFindAttribute(R, "job-name", IPP_TAG_ZERO));
  Info.PrinterName = LastPathPart(String(ippFindAttribute(R, "job-printer-uri", IPP_TAG_URI)));
  Info.User = String(ippFindAttribute(R, "job-originating-user-name", IPP_TAG_ZERO));
  Info.StateMessage = String(ippFindAttribute(R, "job-printer-state-message", IPP_TAG_TEXT));
  Info.HoldUntil = String(ippFindAttribute(R, "job-hold-until", IPP_TAG_ZERO));
  Info.Priority = Unsigned(ippFindAttribute(R, "job-priority", IPP_TAG_INTEGER));
  // Pages: the impressions when CUPS counts them, else the document's pages.
  Info.TotalPages = Unsigned(ippFindAttribute(R, "job-impressions", IPP_TAG_INTEGER));
  if (!Info.TotalPages)
    Info.TotalPages = Unsigned(ippFindAttribute(R, "job-pages", IPP_TAG_INTEGER));
  Info.ImpressionsCompleted =
      Unsigned(ippFindAttribute(R, "job-impressions-completed", IPP_TAG_INTEGER));
  if (!Info.ImpressionsCompleted)
    Info.ImpressionsCompleted =
        Unsigned(ippFindAttribute(R, "job-pages-completed", IPP_TAG_INTEGER));
  Info.Media = FamiliarPaperName(String(ippFindAttribute(R, "media", IPP_TAG_ZERO)));
  if (Info.Media.empty())
    if (auto* Col = ippFindAttribute(R, "media-col", IPP_TAG_BEGIN_COLLECTION))
      if (ipp_t* C = ippGetCollection(Col, 0)) {
        int Width = 0, Length = 0;
        if (auto* Size = ippFindAttribute(C, "media-size", IPP_TAG_BEGIN_COLLECTION))
          if (ipp_t* S = ippGetCollection(Size, 0)) {
            if (auto* X = ippFindAttribute(S, "x-dimension", IPP_TAG_INTEGER))
              Width = ippGetInteger(X, 0);
            if (auto* Y = ippFindAttribute(S, "y-dimension", IPP_TAG_INTEGER))
              Length = ippGetInteger(Y, 0);
          }
        Info.Media = FamiliarPaperName(String(ippFindAttribute(C, "media-size-name", IPP_TAG_ZERO)),
                                       Width, Length);
      }
  if (Info.Media.empty() && !Info.PrinterName.empty()) {
    // A job that names no paper prints on its printer's default paper,
    // read at most every DefaultPaperLife (jobs come by the hundred).
    constexpr auto DefaultPaperLife = std::chrono::seconds(2);
    const auto Now = std::chrono::steady_clock::now();
    const auto Known = DefaultPapers.find(Info.PrinterName);
    if (Known != DefaultPapers.end() && Now - Known->second.Read < DefaultPaperLife) {
      Info.Media = Known->second.Paper;
      return TLookup::lkFound;
    }
    ipp_t* Printer = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    char PrinterUri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, PrinterUri, sizeof(PrinterUri), "ipp", nullptr,
                     "localhost", 0, "/printers/%s", Info.PrinterName.c_str());
    ippAddString(Printer, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri);
    ippAddString(Printer, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "media-default");
    Http->Waited = 0;
    TIpp Answer(cupsDoRequest(Http->Connection.get(), Printer, "/"));
    if (Succeeded(Answer.get())) {
      Info.Media =
          FamiliarPaperName(String(ippFindAttribute(Answer.get(), "media-default", IPP_TAG_ZERO)));
      if (DefaultPapers.size() > 256) DefaultPapers.clear();
      DefaultPapers[Info.PrinterName] = {Info.Media, Now};
    }
  }
  return TLookup::lkFound;
}

std::vector<TQueueInfo> TCupsSubscription::Queues(ipp_t* Response) {
  Http->Waited = 0;
  const TQueueContext Context{UserDefaultPrinter(Http->Connection.get()), LocalHostName()};
  return QueuesFromResponse(Response, Context);
}

TLookup TCupsSubscription::GetPrinter(const std::string& Name, TQueueInfo& Info) {
  if (!Http) return TLookup::lkFailed;
  ipp_t* Request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  char Uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, Uri, sizeof(Uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", Name.c_str());
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri);
  RequestRecordAttributes(Request);
  Http->Waited = 0;
  TIpp Response(cupsDoRequest(Http->Connection.get(), Request, "/"));
  if (Response == nullptr) return TLookup::lkFailed;
  if (ippGetStatusCode(Response.get()) == IPP_STATUS_ERROR_NOT_FOUND) return TLookup::lkNotFound;
  if (!Succeeded(Response.get())) return TLookup::lkFailed;
  auto Found = Queues(Response.get());
  if (Found.empty()) return TLookup::lkNotFound;
  Info = std::move(Found.front());
  return TLookup::lkFound;
}

bool TCupsSubscription::GetPrinters(std::vector<TQueueInfo>& Printers) {
  if (!Http) return false;
  ipp_t* Request = NewRequest(IPP_OP_CUPS_GET_PRINTERS);
  RequestRecordAttributes(Request);
  Http->Waited = 0;
  // Every queue's record: megabytes with a thousand queues.
  TIpp Response = DoLargeRequest(Http->Connection.get(), Request, "/");
  if (Response == nullptr) return false;
  const ipp_status_t Status = ippGetStatusCode(Response.get());
  Printers.clear();
  if (Status == IPP_STATUS_ERROR_NOT_FOUND) return true;  // no queues
  if (Status > IPP_STATUS_OK_CONFLICTING) return false;
  Printers = Queues(Response.get());
  return true;
}

}  // namespace zelvio

namespace zelvio {

bool TCupsSubscription::GetJobNames(std::map<uint32_t, std::string>& Jobs) {
  if (!Http) return false;
  ipp_t* Request = NewRequest(IPP_OP_GET_JOBS);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ServerUri);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  const char* const Names[] = {"job-id", "job-name"};
  ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                Names);
  Http->Waited = 0;
  TIpp Response(cupsDoRequest(Http->Connection.get(), Request, "/"));
  if (Response == nullptr) return false;
  const ipp_status_t Status = ippGetStatusCode(Response.get());
  Jobs.clear();
  if (Status == IPP_STATUS_ERROR_NOT_FOUND) return true;
  if (Status > IPP_STATUS_OK_CONFLICTING) return false;
  uint32_t Id = 0;
  std::string Name;
  for (ipp_attribute_t* A = ippFirstAttribute(Response.get());;
       A = ippNextAttribute(Response.get())) {
    if (A == nullptr || ippGetName(A) == nullptr) {
      if (Id != 0) Jobs[Id] = Name;
      Id = 0;
      Name.clear();
      if (A == nullptr) break;
      continue;
    }
    if (ippGetGroupTag(A) != IPP_TAG_JOB) continue;
    const std::string N = ippGetName(A);
    if (N == "job-id")
      Id = Unsigned(A).value_or(0);
    else if (N == "job-name")
      Name = String(A);
  }
  return true;
}

}  // namespace zelvio

namespace zelvio {

std::unique_ptr<TPrintEventSource> NewCupsJobEventSource() {
  // The printers' state changes too: the jobs waiting for them follow.
  return std::make_unique<TCupsSubscription>(
      std::vector<std::string>{"job-created", "job-state-changed", "job-progress", "job-completed",
                               "job-config-changed", "printer-state-changed"});
}

std::unique_ptr<TPrintEventSource> NewCupsPrinterEventSource() {
  // Queues added later included; jobs coming and going change a queue's
  // job count; CUPS tells of a driver it made in the background (lpadmin
  // -m everywhere) by a configuration change only.
  return std::make_unique<TCupsSubscription>(std::vector<std::string>{
      "printer-added", "printer-modified", "printer-deleted", "printer-state-changed",
      "printer-config-changed", "job-created", "job-completed"});
}

}  // namespace zelvio
