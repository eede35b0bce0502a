#pragma once
// What the files of a print job use of the service while they print: the
// main thread and the user interface for the boxes a job waits for (the
// "Duplex" box, the print dialog), and the kept LibreOffice and Chromium.
// Borrowed from the service, which outlives its print threads. Any member
// may be null (tests): without a main thread nobody is asked (a box counts
// as closed, the print dialog as cancelled), without a user interface the
// headless one answers, and without a converter its documents cannot be
// printed.
namespace zelvio {

class TMainThread;
class TUserInterface;
class TOfficeConverter;
class THtmlConverter;

struct TJobServices {
  TMainThread* Main = nullptr;
  TUserInterface* Ui = nullptr;
  TOfficeConverter* Office = nullptr;
  THtmlConverter* Html = nullptr;
};

}  // namespace zelvio
