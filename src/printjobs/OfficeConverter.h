#pragma once
// Office documents (word processor, spreadsheet, presentation) turned into
// PDF by LibreOffice in headless mode, so that the PDF path prints them.
// Documents without a password go to a LibreOffice kept running between
// jobs; those with one to a LibreOffice of their own, on a profile that no
// other conversion uses at the same time. Every LibreOffice run has a
// time-out after which its whole process group is ended. Documents' own
// macros are not run (the password path opens documents with macros off;
// the kept LibreOffice keeps its default security, which runs no unsigned
// macro).
//
// The kept LibreOffice is a TOfficeInstance (printjobs/OfficeInstance.h),
// the profiles, command lines and our Basic macro are in
// printjobs/OfficeProfile.h.
//
// Threads: conversions on the print thread (0.1 s to a few seconds each);
// the kept LibreOffice is ended by its idle thread, or by
// TOfficeConverter::Stop (TService::Stop, on the main thread once the print
// thread has stopped).
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelvio {

class TOfficeInstance;

// LibreOffice is missing, does not start, does not finish in time or ends
// without doing the conversion.
class EOfficeConverter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// LibreOffice ran and reported that it cannot open or convert the document
// (damaged, not an office document, a wrong or missing password).
class EOfficeDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A PDF made from a document, in a folder of the service's private
// temporary folder; the folder goes with the object.
class TConvertedPdf {
 public:
  explicit TConvertedPdf(std::string Folder) : Dir(std::move(Folder)) {}
  ~TConvertedPdf();
  TConvertedPdf(const TConvertedPdf&) = delete;
  TConvertedPdf& operator=(const TConvertedPdf&) = delete;
  const std::string& Folder() const { return Dir; }
  std::string PdfFile() const { return Dir + "/output.pdf"; }

 private:
  std::string Dir;
};

// How LibreOffice runs, fixed when the converter is made (the service
// reads the setting OfficeTimeoutSeconds once at start).
struct TOfficeSettings {
  // The longest a conversion may take; not positive: 120 s.
  std::chrono::seconds Timeout{120};
  // The program started for conversions (looked up in PATH); empty:
  // "soffice".
  std::string Program = "soffice";
  // How long the kept LibreOffice waits for the next conversion before it
  // is ended.
  std::chrono::milliseconds IdleTime{std::chrono::minutes(5)};
};

// The service's office converter: owns the LibreOffice kept between
// conversions. Made and provided by TService at start (the print threads
// find it among the job's services), stopped when the service stops.
class TOfficeConverter {
 public:
  explicit TOfficeConverter(TOfficeSettings Settings = {});
  ~TOfficeConverter();  // Stop
  TOfficeConverter(const TOfficeConverter&) = delete;
  TOfficeConverter& operator=(const TOfficeConverter&) = delete;

  // Any thread. Converts the first Length bytes of Document (all of it
  // when Length is npos) to PDF, opening it with Password when that is not
  // empty. Raises EOfficeConverter or EOfficeDocument.
  std::unique_ptr<TConvertedPdf> Convert(const std::string& Document, const std::string& Password,
                                         uint64_t Length = UINT64_MAX);

  const TOfficeSettings& Settings() const { return Config; }
  // Whether the kept LibreOffice runs now.
  bool InstanceRunning();
  // Ends the kept LibreOffice; a later conversion starts it again. Not
  // while a conversion runs: the print threads are stopped first.
  void Stop();

 private:
  const TOfficeSettings Config;
  std::unique_ptr<TOfficeInstance> Kept;
};

// Kills what an earlier run of the service that was killed with its guards
// left running on our LibreOffice profiles (a LibreOffice may hold what
// that run had open, the port among them) and waits until it has gone.
// Called when the service starts, before it binds the port. Any thread.
void EndLeftoverOfficeProcesses();

}  // namespace zelvio
