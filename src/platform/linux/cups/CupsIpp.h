#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// Small IPP helpers over libcups for the printer backend, the printer
// information source and the event source: the owners of IPP messages and
// of connections, connections whose requests give up after a time, the
// requests themselves, the walk over a response's printers, and the
// readings of a queue's attributes that the printer object and the lists
// share (resolution, sides, the names papers are shown by).
#include <cups/cups.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "printers/PrintSources.h"

namespace zelvio {

struct TIppDeleter {
  void operator()(ipp_t* Ipp) const { ippDelete(Ipp); }
};
// An IPP message (request or response), deleted with its owner.
using TIpp = std::unique_ptr<ipp_t, TIppDeleter>;
using TIppResponse = TIpp;

struct THttpCloser {
  void operator()(http_t* Http) const { httpClose(Http); }
};
// A connection to the CUPS server, closed with its owner.
using THttpConnection = std::unique_ptr<http_t, THttpCloser>;

// The attributes of one printer group of a response, by name.
using TIppGroup = std::map<std::string, ipp_attribute_t*>;

// The time budget of the requests made for one page request: how long the
// server may stay silent in all, and the flag that ends the wait early.
// Shared by the connections of that request; lives longer than they do.
struct TRequestClock {
  explicit TRequestClock(const TRequestLimits& L) : Limits(L) {}
  TRequestLimits Limits;
  int WaitedMs = 0;
  bool TimedOut = false;  // a request gave up
};

// A new connection to the CUPS server; with a clock, its requests give up
// once the clock's budget is spent. Null when the server cannot be reached.
http_t* ConnectToServer(TRequestClock* Clock);
// Gives an existing connection the clock's budget.
void LimitConnection(http_t* Http, TRequestClock* Clock);
// The error text of the last failed request: the time-out text when the
// clock ran out, else CUPS's own.
std::string RequestErrorText(const TRequestClock* Clock);

// Sends Request (taken over) on Http and reads the whole response, as
// cupsDoRequest does; the response body is read in large pieces and parsed
// from memory. For responses of megabytes (every queue's attributes) on a
// connection with a time limit, where libcups would wait on the socket
// before each small piece it reads. Null when the request failed.
TIppResponse DoLargeRequest(http_t* Http, ipp_t* Request, const char* Resource);

// Get-Printer-Attributes of one CUPS queue on Http (CUPS_HTTP_DEFAULT for
// the thread's default connection); empty when the request failed. An empty
// list asks for all attributes.
TIppResponse GetPrinterAttributes(http_t* Http, const std::string& Queue,
                                  std::initializer_list<const char*> Attributes);

// CUPS-Get-Printers with the record's attributes (BasicOnly: those of the
// basic list): one group per queue, in CUPS's order; empty when the request
// failed.
TIppResponse GetAllPrinters(http_t* Http, bool BasicOnly = false);
// CUPS-Get-Printers asking for these attributes only.
TIppResponse GetAllPrinters(http_t* Http, const std::vector<const char*>& Attributes);

// Calls Each with the attributes of every printer group of Response that
// names its printer (printer-name), in the response's order.
void ForEachPrinter(ipp_t* Response, const std::function<void(const TIppGroup&)>& Each);

// A resolution attribute in dots per inch (dots per centimetre rounded to
// the nearest); false when Attr is not a resolution.
bool ResolutionDpi(ipp_attribute_t* Attr, int& X, int& Y);
// The resolution a queue draws at: its default (printer-resolution-default),
// else its first supported one; false when it tells none (X and Y stay).
bool QueueResolutionDpi(ipp_attribute_t* Default, ipp_attribute_t* Supported, int& X, int& Y);
// True when sides-supported holds a two-sided value.
bool TwoSidedSupported(ipp_attribute_t* SidesSupported);

// The name a person knows a paper by ("A4", "Letter", as libcups's media
// table names it) from its PWG media name (iso_a4_210x297mm); a name the
// table gives no such name keeps its own. A media without a name (Pwg empty)
// is named by its size in hundredths of millimetres: the table's familiar
// name, else its PWG name of that size; empty when it has no size either.
// The one mapping of the printer object, the printer lists and the job
// statuses (the printers' built-in papers: printers/PaperNames.h).
std::string FamiliarPaperName(const std::string& Pwg, int Width = 0, int Length = 0);

}  // namespace zelvio
