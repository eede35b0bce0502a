#pragma once
// One file of a print job as its destination receives it: the request the
// file loop hands over and what comes back. Destinations (a CUPS queue, a
// port, a network printer) each have their own ordered queue of print
// threads (TWorkQueue keys).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "printjobs/ClientJobParser.h"

namespace zelvio {

class TKeptRenderer;
struct TJobServices;

// Turns the encrypted password of a protected document into clear text.
using TOnDecryptionRequestEvent = std::function<std::string(const std::string& EncryptedString)>;

// Where a printer target's jobs go. The default printer is resolved to its
// CUPS queue before it prints; the user-selected printer has one queue of
// its own for the dialogs, whatever queue the person then chooses.
enum TDestinationKind { dkDefault, dkQueue, dkUserSelected, dkParallel, dkSerial, dkNetwork };

struct TPrintDestination {
  TDestinationKind Kind = dkDefault;
  // The CUPS queue, the device path, or host and port ("host:9100").
  std::string Name;
  // The key of the destination's queue: one per CUPS queue (letter case
  // does not matter there), device or printer address.
  std::string Key() const;
};

// One file handed to its destination, with everything it needs; the
// settings (paper, tray, duplex) are the target's own.
struct TPrintRequest {
  std::string File;  // the job file's path
  std::string Name;  // the spooler job's name
  bool Raw = false;  // raw data, sent as it is, rather than a file printed by its kind
  int32_t Copies = 1;
  // Decrypts the password of a protected document (may be empty).
  TOnDecryptionRequestEvent Decrypt;
  // Raised when the service stops: long waits give up (may be null).
  const std::atomic<bool>* Cancelled = nullptr;
  // The renderer the request's files share (may be null: one per file).
  TKeptRenderer* Renderer = nullptr;
  // The service's boxes and converters (may be null: nobody is asked and
  // nothing is converted).
  const TJobServices* Services = nullptr;
};

// The spooler jobs the print system created for the file, as it returned
// them when each was created; none for ports and network printers, whose
// request is done when the last byte has been written.
struct TPrintResult {
  std::vector<uint32_t> JobIds;
};

// The spooler job's name of a job file: a ZIP entry's own name without the
// position and copies fields ("1,2,invoice.pdf" gives "invoice.pdf") and,
// for pictures, without the placement markers ("label PW=2 PO=L.png" gives
// "label.png"); a raw job's file name ("raw") as it is.
std::string PlainJobName(const std::string& FileName, TFileType Type);

}  // namespace zelvio
