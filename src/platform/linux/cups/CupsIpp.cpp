/*
 * Sends requests to the CUPS server and turns its answers into owned responses, printer groups and
 * a few readable values. A connection from ConnectToServer carries the caller's clock, which
 * libcups hands to KeepWaiting while the server is silent, so requests sharing a clock spend one
 * budget. Printer lists go through DoLargeRequest and are then walked with ForEachPrinter, while a
 * single queue is asked with plain cupsDoRequest. After a failure, RequestErrorText reads the
 * clock first and libcups's last error second.
 */
#include "platform/linux/cups/CupsIpp.h"

#include "platform/linux/cups/CupsPrinterRecord.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zelvio {

namespace {

// How often a silent server is checked on: the granularity of the budget
// and of cancellation.
constexpr double TimeoutStep = 0.25;

// libcups calls this after each TimeoutStep without data; 0 makes it give up, 1 makes it wait on.
// With a Timeout of 10000 ms the 40th silent step ends the request.
int KeepWaiting(http_t*, void* Data) {
  auto* Clock = static_cast<TRequestClock*>(Data);
  // Nothing here sets the count back, so silence in earlier requests on the same clock counts too.
  Clock->WaitedMs += static_cast<int>(TimeoutStep * 1000);
  const bool Cancelled = Clock->Limits.Cancelled != nullptr && Clock->Limits.Cancelled->load();
  if (Cancelled || Clock->WaitedMs >= Clock->Limits.Timeout.count()) {
    // Set for a cancellation as well, so RequestErrorText gives the time-out text in both cases.
    Clock->TimedOut = true;
    return 0;
  }
  return 1;
}

// Reads an IPP message from a buffer in memory.
struct TMemoryReader {
  // A reference, so the string must outlive the reader.
  const std::string& Data;
  size_t Offset = 0;
  static ssize_t Read(void* Context, ipp_uchar_t* Buffer, size_t Length) {
    auto* R = static_cast<TMemoryReader*>(Context);
    // At the end of the data Count is 0, which tells ippReadIO that no more bytes will come.
    const size_t Count = std::min(Length, R->Data.size() - R->Offset);
    // Bytes, not text: nothing to terminate.
    std::copy_n(reinterpret_cast<const ipp_uchar_t*>(R->Data.data()) + R->Offset, Count, Buffer);
    R->Offset += Count;
    return static_cast<ssize_t>(Count);
  }
};

}  // namespace

TIppResponse DoLargeRequest(http_t* Http, ipp_t* Request, const char* Resource) {
  // cupsSendRequest leaves the request with its caller, so it is still there to be sent again
  // below; cupsDoRequest deletes it, hence the release() there.
  TIpp Owned(Request);
  http_status_t Status = cupsSendRequest(Http, Request, Resource, ippLength(Request));
  while (Status == HTTP_STATUS_CONTINUE) Status = httpUpdate(Http);
  if (Status != HTTP_STATUS_OK) {
    // Authentication, an upgrade, a refusal: libcups's own way.
    httpFlush(Http);
    return TIppResponse(cupsDoRequest(Http, Owned.release(), Resource));
  }
  std::string Body;
  constexpr size_t Piece = 65536;
  for (;;) {
    const size_t Used = Body.size();
    // Room for a full piece is added first and cut back to what arrived: with 65536 bytes held and
    // 1000 more read, Body grows to 131072 and shrinks to 66536.
    Body.resize(Used + Piece);
    const ssize_t Got = httpRead2(Http, Body.data() + Used, Piece);
    Body.resize(Used + static_cast<size_t>(std::max<ssize_t>(Got, 0)));
    if (Got < 0) return nullptr;  // the server fell silent or went away
    if (Got == 0) break;
  }
  TIpp Response(ippNew());
  TMemoryReader Reader{Body};
  // IPP_STATE_DATA means the attributes were read to their end tag; a body cut short never gets
  // there and counts as a failure.
  if (ippReadIO(&Reader, &TMemoryReader::Read, 1, nullptr, Response.get()) != IPP_STATE_DATA)
    return nullptr;
  if (ippGetStatusCode(Response.get()) <= IPP_STATUS_OK_CONFLICTING) return Response;
  // A refusal (a small answer): asked again the usual way, so that libcups
  // keeps its error for the caller's text.
  return TIppResponse(cupsDoRequest(Http, Owned.release(), Resource));
}

// The caller owns the connection and must keep Clock alive as long as it. Without a clock,
// connecting may take 30 seconds.
http_t* ConnectToServer(TRequestClock* Clock) {
  const int ConnectMs = Clock != nullptr ? static_cast<int>(Clock->Limits.Timeout.count()) : 30000;
  http_t* Http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              ConnectMs, nullptr);
  if (Http != nullptr) {
    LimitConnection(Http, Clock);
    // A document goes to the server in few large writes rather than many
    // small hand-overs (the system may grant less).
    const int Buffer = 1 << 20;
    // The result is ignored because the connection works with whatever buffer size it has.
    setsockopt(httpGetFd(Http), SOL_SOCKET, SO_SNDBUF, &Buffer, sizeof(Buffer));
  }
  return Http;
}

void LimitConnection(http_t* Http, TRequestClock* Clock) {
  if (Http == nullptr || Clock == nullptr) return;
  httpSetTimeout(Http, TimeoutStep, KeepWaiting, Clock);
}

// libcups keeps its last error per thread, so call this on the thread of the failed request,
// before it makes another.
std::string RequestErrorText(const TRequestClock* Clock) {
  if (Clock != nullptr && Clock->TimedOut) return PrintSystemTimeoutText;
  const char* Text = cupsLastErrorString();
  return Text != nullptr ? Text : "unknown error";
}

TIppResponse GetPrinterAttributes(http_t* Http, const std::string& Queue,
                                  std::initializer_list<const char*> Attributes) {
  ipp_t* Request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  char Uri[HTTP_MAX_URI];
  // The URI names the queue, while Http decides which server is asked. Assembling it escapes the
  // name, so a space becomes %20.
  httpAssembleURIf(HTTP_URI_CODING_ALL, Uri, sizeof(Uri), "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", Queue.c_str());
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri);
  if (Attributes.size() > 0) {
    std::vector<const char*> Names(Attributes);
    ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(Names.size()), nullptr, Names.data());
  }
  ipp_t* Response = cupsDoRequest(Http, Request, "/");
  if (Response == nullptr || ippGetStatusCode(Response) > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(Response);
    return nullptr;
  }
  return TIppResponse(Response);
}

namespace {

TIppResponse DoGetPrinters(http_t* Http, ipp_t* Request) {
  // A server without queues answers "not found". That response is kept, so callers see a list with
  // no printers rather than a failed request.
  TIppResponse Response = DoLargeRequest(Http, Request, "/");
  if (Response && ippGetStatusCode(Response.get()) > IPP_STATUS_OK_CONFLICTING &&
      ippGetStatusCode(Response.get()) != IPP_STATUS_ERROR_NOT_FOUND)
    Response.reset();
  return Response;
}

}  // namespace

TIppResponse GetAllPrinters(http_t* Http, bool BasicOnly) {
  ipp_t* Request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  if (BasicOnly)
    RequestBasicAttributes(Request);
  else
    RequestRecordAttributes(Request);
  return DoGetPrinters(Http, Request);
}

// Include printer-name in Attributes if the response goes to ForEachPrinter, which skips groups
// without it.
TIppResponse GetAllPrinters(http_t* Http, const std::vector<const char*>& Attributes) {
  ipp_t* Request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(Request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(Attributes.size()), nullptr, Attributes.data());
  return DoGetPrinters(Http, Request);
}

// The attributes belong to Response and the map is cleared after each call, so Each must copy
// whatever it wants to keep.
void ForEachPrinter(ipp_t* Response, const std::function<void(const TIppGroup&)>& Each) {
  TIppGroup Current;
  auto Flush = [&] {
    if (Current.count("printer-name")) Each(Current);
    Current.clear();
  };
  for (ipp_attribute_t* A = ippFirstAttribute(Response); A != nullptr;
       A = ippNextAttribute(Response)) {
    if (ippGetName(A) == nullptr) {
      Flush();  // the separator between two printers
      continue;
    }
    if (ippGetGroupTag(A) == IPP_TAG_PRINTER) Current[ippGetName(A)] = A;
  }
  // No separator follows the last printer, so its group is handed over here.
  Flush();
}

bool QueueResolutionDpi(ipp_attribute_t* Default, ipp_attribute_t* Supported, int& X, int& Y) {
  return ResolutionDpi(Default != nullptr ? Default : Supported, X, Y);
}

bool TwoSidedSupported(ipp_attribute_t* SidesSupported) {
  for (int V = 0; SidesSupported != nullptr && V < ippGetCount(SidesSupported); ++V) {
    const char* S = ippGetString(SidesSupported, V, nullptr);
    // The prefix covers both the long-edge and the short-edge keyword.
    if (S != nullptr && std::string(S).rfind("two-sided", 0) == 0) return true;
  }
  return false;
}

// Reads the first value only, and leaves X and Y alone when it returns false.
bool ResolutionDpi(ipp_attribute_t* Attr, int& X, int& Y) {
  if (Attr == nullptr || ippGetValueTag(Attr) != IPP_TAG_RESOLUTION) return false;
  ipp_res_t Units = IPP_RES_PER_INCH;
  X = ippGetResolution(Attr, 0, &Y, &Units);
  if (Units == IPP_RES_PER_CM) {
    // 118 dots per centimetre give 299.72, rounded to 300 dpi.
    X = static_cast<int>(std::lround(X * 2.54));
    Y = static_cast<int>(std::lround(Y * 2.54));
  }
  return true;
}

std::string FamiliarPaperName(const std::string& Pwg, int Width, int Length) {
  pwg_media_t* M = !Pwg.empty() ? pwgMediaForPWG(Pwg.c_str()) : nullptr;
  // The size is looked up only when there is no name: 21000 by 29700 finds A4. A name unknown to
  // the table is returned unchanged, whatever the size.
  if (M == nullptr && Pwg.empty() && Width > 0 && Length > 0) M = pwgMediaForSize(Width, Length);
  if (M != nullptr && M->ppd != nullptr) return M->ppd;
  if (M != nullptr && Pwg.empty()) return M->pwg;
  return Pwg;
}

}  // namespace zelvio
