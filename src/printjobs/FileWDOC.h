#pragma once
// Word-processor documents with print options (".wdoc"): the document
// followed by a metadata trailer. The trailer is cut off the file on disk,
// the document is converted to PDF by LibreOffice (with its password when
// the trailer gives one) and the pages of the range are printed in the order
// of the PDF kind: reversed, or in the two passes of manual two-sided
// printing with the duplex message between them; the job's copy count
// prints them collated.
//
// Threads: the print thread, which owns the printer object.
#include <cstdint>
#include <string>

#include "printjobs/FileOffice.h"

namespace zelvio {

struct TWDOCOptions {
  bool Reverse = false;
  std::string Range;
  std::string DuplexMessage;
  bool ManualDuplex = false;
  std::string Password;       // as the page encrypted it
  bool HasPassword = false;   // a password was given and decrypted
  std::string ClearPassword;  // the decrypted password
  uint64_t DocumentLength = 0;
};

// Reads the trailer of FileName; every failure raises std::runtime_error
// starting "Invalid WDOC file: ".
TWDOCOptions ReadWDOCOptions(const std::string& FileName, const TOnDecryptionRequestEvent& Decrypt);

class TFileWDOC : public TFileOffice {
 public:
  using TFileOffice::TFileOffice;
  // The CUPS job identifier of the last document printed. Failures carry
  // the texts "Error on printing Word doc: " + message (LibreOffice or the
  // print system refused the document) or "Microsoft Word seems not to be
  // installed in this machine. " CR LF " <class>: <message>" (LibreOffice
  // missing, the trailer or the range invalid).
  uint32_t Print() override;
};

}  // namespace zelvio
