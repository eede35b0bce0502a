#pragma once
// HTML documents laid out by headless Chromium and printed to PDF through
// its DevTools protocol (Page.printToPDF), so that the print system gets
// vectors and text. One Chromium is kept running between jobs (started on
// the first, ended after an idle time and when the service stops), with a
// profile of its own in the private temporary folder, removed with it.
//
// Contained: every request of a page is paused (the Fetch domain) and only
// files inside the document's own folder and data: URLs load; Chromium runs
// in a network namespace of its own (no network at all, not even loopback)
// when the kernel allows one, with its own sandbox on; each document has a
// browser context of its own (no cookies, storage or process shared with
// another job). A document that does not load, lay out or print within the
// time-out fails, and its context is thrown away.
//
// Threads: conversions on print threads, several at once (each its own
// browser context over the one pipe); a reader thread per Chromium reads
// its answers; the idle thread ends it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace zelvio {

// Chromium is missing, does not start, ends or does not answer in time.
class EHtmlConverter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document cannot be loaded or printed (not found, a bad page range).
class EHtmlDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the document is laid out; lengths in inches.
struct THtmlLayout {
  double PaperWidth = 8.5, PaperHeight = 11;
  bool Landscape = false;
  // Negative: Chromium's default margins (about 0.4 in).
  double MarginTop = -1, MarginBottom = -1, MarginLeft = -1, MarginRight = -1;
  double Scale = 1;  // 0.1 to 2
  bool PrintBackground = false;
  // The document's CSS @page size wins over the paper.
  bool PreferCssPageSize = true;
  // "1-5, 8" as Chromium reads it; empty: every page.
  std::string PageRanges;
};

// Lays out the HTML file Document, which lies in Folder (only files under
// Folder and data: URLs load), and hands the PDF to Sink in pieces (Sink
// returns false to stop). Raises EHtmlConverter or EHtmlDocument.
void ConvertHtmlToPdf(const std::string& Document, const std::string& Folder,
                      const THtmlLayout& Layout,
                      const std::function<bool(const char* Data, size_t Size)>& Sink);

// The longest a document may take to load, lay out and print (60 s unless
// set: the setting HtmlTimeoutSeconds).
void SetHtmlTimeout(std::chrono::seconds Timeout);
std::chrono::seconds HtmlTimeout();

// Ends the kept Chromium (the service's stop); a later conversion starts
// another.
void StopHtmlInstance();

// How long the kept Chromium waits for the next document before it is ended
// (5 minutes unless set), and whether it runs now.
void SetHtmlIdleTime(std::chrono::milliseconds Time);
bool HtmlInstanceRunning();

// The browser started ("chromium": Debian's /usr/lib/chromium/chromium when
// it is there, else looked up in PATH).
void SetHtmlProgram(const std::string& Program);

// Kills a Chromium that an earlier run of the service left on our profile
// (start of the service). Any thread.
void EndLeftoverHtmlProcesses();

}  // namespace zelvio
