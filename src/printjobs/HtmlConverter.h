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
#include <memory>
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

// How Chromium runs, fixed when the converter is made (the service reads
// the setting HtmlTimeoutSeconds once at start).
struct THtmlSettings {
  // The longest a document may take to load, lay out and print; not
  // positive: 60 s.
  std::chrono::seconds Timeout{60};
  // The browser started; empty: Debian's /usr/lib/chromium/chromium when
  // it is there, else "chromium" looked up in PATH.
  std::string Program;
  // How long the kept Chromium waits for the next document before it is
  // ended.
  std::chrono::milliseconds IdleTime{std::chrono::minutes(5)};
};

class THtmlInstance;

// The service's HTML converter: owns the Chromium kept between documents
// (THtmlInstance: started by the first document, ended after the idle
// time). Made and provided by TService at start (the print threads find it
// among the job's services), stopped when the service stops.
class THtmlConverter {
 public:
  explicit THtmlConverter(THtmlSettings Settings = {});
  ~THtmlConverter();  // Stop
  THtmlConverter(const THtmlConverter&) = delete;
  THtmlConverter& operator=(const THtmlConverter&) = delete;

  // Any thread. Lays out the HTML file Document, which lies in Folder (only
  // files under Folder and data: URLs load), and hands the PDF to Sink in
  // pieces (Sink returns false to stop). Raises EHtmlConverter or
  // EHtmlDocument.
  void Convert(const std::string& Document, const std::string& Folder, const THtmlLayout& Layout,
               const std::function<bool(const char* Data, size_t Size)>& Sink);

  const THtmlSettings& Settings() const { return Config; }
  // Whether the kept Chromium runs now.
  bool InstanceRunning();
  // Ends the kept Chromium; a later document starts another. Not while a
  // document prints: the print threads stop first.
  void Stop();

 private:
  THtmlSettings Config;
  std::unique_ptr<THtmlInstance> Kept;
};

// Kills a Chromium that an earlier run of the service left on our profile
// (start of the service). Any thread.
void EndLeftoverHtmlProcesses();

}  // namespace zelvio
