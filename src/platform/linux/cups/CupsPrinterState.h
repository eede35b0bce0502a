#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// What TCupsPrinter's own files share (CupsPrinter.cpp, CupsJobOptions.cpp):
// the selected printer's state and its papers. Nothing else includes it.
#include <cairo.h>
#include <cups/cups.h>

#include <string>
#include <vector>

#include "platform/linux/cups/CupsPrinter.h"

namespace zelvio {

// A paper of the selected printer.
struct TCupsMedia {
  std::string Pwg;   // PWG self-describing name, as IPP knows it
  std::string Name;  // the name a person knows ("A4", "Letter")
  cups_size_t Size;  // hundredths of millimetres
};

struct TCupsPrinter::TState {
  http_t* Http = nullptr;  // the "spooler handle" of the selected printer
  cups_dest_t* Dest = nullptr;
  cups_dinfo_t* Info = nullptr;
  std::vector<TCupsMedia> Media;
  int Xdpi = 0, Ydpi = 0;
  // The open document.
  bool DocumentOpen = false;  // a Send-Document request is streaming
  bool DocumentFailed = false;
  cairo_surface_t* Surface = nullptr;
  cairo_t* Context = nullptr;

  // The destinations of the last enumeration: a selection copies its
  // printer from here instead of asking the server once more.
  cups_dest_t* Listed = nullptr;
  int ListedCount = 0;

  ~TState() {
    Clear();
    ForgetListed();
  }
  void ForgetListed() {
    if (Listed != nullptr) cupsFreeDests(ListedCount, Listed);
    Listed = nullptr;
    ListedCount = 0;
  }
  // Closes the connection of the selected printer only.
  void CloseHandle() {
    if (Http != nullptr) httpClose(Http);
    Http = nullptr;
  }
  void Clear() {
    if (Info != nullptr) cupsFreeDestInfo(Info);
    if (Dest != nullptr) cupsFreeDests(1, Dest);
    if (Http != nullptr) httpClose(Http);
    Info = nullptr;
    Dest = nullptr;
    Http = nullptr;
    Media.clear();
    Xdpi = Ydpi = 0;
    DocumentOpen = false;
  }

  // Streams the PDF that cairo writes into the job; after a failed write the
  // rest is dropped and the document counts as refused.
  static cairo_status_t WritePdf(void* Closure, const unsigned char* Data, unsigned int Length) {
    auto* S = static_cast<TState*>(Closure);
    if (S->DocumentOpen && !S->DocumentFailed && Length > 0) {
      if (cupsWriteRequestData(S->Http, reinterpret_cast<const char*>(Data), Length) !=
          HTTP_STATUS_CONTINUE)
        S->DocumentFailed = true;
    }
    return CAIRO_STATUS_SUCCESS;
  }
};

}  // namespace zelvio
