#pragma once
// Spreadsheets with print options (".wxls"): the workbook followed by a
// metadata trailer, which stays on the file. The workbook is converted to
// PDF by LibreOffice (with its password when the trailer gives one) and the
// pages "from" to "to" of the conversion are printed on the job's printer
// with the job's copy count. The user's default printer is never changed;
// afterwards the printer object is selected on the system default printer.
//
// Threads: the print thread, which owns the printer object.
#include <cstdint>
#include <string>

#include "printjobs/FileOffice.h"

namespace zelvio {

struct TWXLSOptions {
  int32_t From = 0;  // first page; below 1 means from the start
  int32_t To = 0;    // last page; below 1 means to the end
  std::string Password;
  bool HasPassword = false;
  std::string ClearPassword;
  uint64_t DocumentLength = 0;
};

// Reads the trailer of FileName; every failure raises std::runtime_error
// starting "Invalid WXLS file: ".
TWXLSOptions ReadWXLSOptions(const std::string& FileName, const TOnDecryptionRequestEvent& Decrypt);

// The pages "from" to "to" of a conversion of PageCount pages as a range
// ("" when none of them exists).
std::string WXLSPageRange(int32_t From, int32_t To, int PageCount);

class TFileWXLS : public TFileOffice {
 public:
  using TFileOffice::TFileOffice;
  // The CUPS job identifier, or 0 when the range holds no page. Failures
  // carry "Error on printing Excel sheet: " + message or "Microsoft Excel
  // seems not to be installed in this machine. " CR LF " <class>: <message>".
  uint32_t Print() override;
};

}  // namespace zelvio
