#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// The printer object's backend on CUPS: destinations with the default first,
// device settings per selected printer (copies, orientation, media, media
// source, sides), documents as CUPS jobs (raw bytes as
// application/vnd.cups-raw, drawn pages as a PDF streamed into the job).
#include <cups/cups.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printers/KorPrinters.h"
#include "printers/PrintSources.h"

namespace zelvio {

// The device settings of the selected printer, fetched again at every new
// selection. Duplex holds the device's own value: 1 one-sided, 2 two-sided on
// the long edge, 3 two-sided on the short edge (0 none).
struct TCupsDevMode {
  int Orientation = 1;  // 1 portrait, 2 landscape
  int Paper = -1;       // index in the printer's media list
  std::string FormName;
  int Copies = 1;
  int Bin = -1;  // index in the printer's media sources
  int Duplex = 0;
  // A size of the job's own (hundredths of a millimetre), 0 when none.
  std::string CustomName;
  int CustomWidth = 0;
  int CustomLength = 0;
};

// One entry of Printers.
struct TPrinterDevice {
  std::string Name;
  std::string Driver;  // printer-make-and-model
  std::string Device;  // printer-info
  std::string Port;    // device-uri
  std::string DefaultPaperName;
  int DefaultPaper = -1;
  int DefaultBin = -1;
  int DefaultDuplex = 0;
  std::optional<TCupsDevMode> DevMode;
};

struct TRequestClock;

class TCupsPrinter : public TPrinter {
 public:
  // Without limits every request waits as long as CUPS takes; with limits
  // each request gives up after them, and enumeration, selection, queries
  // and documents then fail with the time-out text (the printer objects of
  // page requests and print jobs).
  // OnDemand: the printer list holds only the system default, and any other
  // queue is looked up when it is selected by name (a print job's printer
  // object, which knows nothing of earlier jobs and never reads every queue).
  explicit TCupsPrinter(std::optional<TRequestLimits> Limits = std::nullopt, bool OnDemand = false);
  ~TCupsPrinter() override;

  // Makes Name the user's default destination (~/.cups/lpoptions, as
  // lpoptions -d does); false when CUPS does not know the printer.
  bool SetDefaultPrinterByProfile(const std::string& Name);
  // True when the selected printer prints on both sides.
  bool PrinterSupportsDuplex() override;
  // The job identifier of the document that began last (0 when refused).
  int32_t JobId() const { return Job; }
  // The device record of the selected printer, or nullptr.
  const TPrinterDevice* SelectedDevice();
  std::string RefusalText() const override { return Refusal; }

 protected:
  void DoBeginDoc() override;
  void DoBeginPage() override;
  void DoEndPage() override;
  int32_t DoEndDoc(bool Aborted) override;
  void DoAbort() override;
  void DoResetPrintersList() override;
  void DoEnumPrinters(TStringList& List) override;
  void DoEnumPapers(TStringList& List) override;
  void DoEnumBins(TStringList& List) override;
  int DoSetPrinter(const std::string& Name) override;
  int32_t DoGetCopies() override;
  void DoSetCopies(int32_t Count) override;
  TPrinterOrientation DoGetOrientation() override;
  void DoSetOrientation(TPrinterOrientation Value) override;
  std::string DoGetDefaultPaperName() override;
  std::string DoGetPaperName() override;
  void DoSetPaperName(const std::string& Name) override;
  void DoSetCustomPaper(const std::string& Name, int32_t WidthHmm, int32_t LengthHmm) override;
  std::string DoGetDefaultBinName() override;
  std::string DoGetBinName() override;
  TDuplexOption DoGetDefaultDuplex() override;
  void DoSetBinName(const std::string& Name) override;
  int DoGetPaperRect(const std::string& Name, TPaperRect& Rect) override;
  TPrinterState DoGetPrinterState() override;
  void DoDestroy() override;
  TDuplexOption DoGetDuplex() override;
  void DoSetDuplex(TDuplexOption Value) override;
  TPrinterType DoGetPrinterType() override;
  bool DoGetCanPrint() override;
  bool DoGetCanRenderCopies() override;
  int32_t DoGetXDPI() override;
  int32_t DoGetYDPI() override;
  bool DoWrite(const void* Buffer, int32_t Count, int32_t& Written) override;
  bool DoFindPrinter(const std::string& Name) override;
  int32_t DoPrintFile(const std::string& FileName) override;
  uint32_t DoFindJobIdByName(const std::string& Text) override;
  std::unique_ptr<TPdfJob> DoBeginPdfJob() override;

 private:
  friend class TCupsPdfJob;
  struct TState;
  TPrinterDevice* Device();
  void RequireHandle();
  void ClosePrinter();
  void ReleaseCanvasDocument();
  // A fresh connection for the selected printer after a request broke off
  // half-way (the destination and its settings stay).
  void ReconnectPrinter();
  std::vector<std::pair<std::string, std::string>> JobOptions();
  // The connection for single requests: CUPS's default one without limits.
  http_t* RequestHttp();
  void TimedOutCheck();
  // A request begins: the time limit counts from here.
  void NewRequest();
  // After a look-up that found nothing: raises when the server did not
  // answer or could not be reached (not when it knows no such queue).
  void LookupFailedCheck();
  // Adds Dest (taken over) to the list and the device records.
  void AddListed(cups_dest_t* Dest, bool First);
  const bool FindOnDemand;
  std::string Refusal;
  std::unique_ptr<TRequestClock> Clock;
  http_t* Requests = nullptr;
  std::unique_ptr<TState> State;
  std::vector<TPrinterDevice> Devices;
  int32_t Job = 0;
};

// The duplex mapping with its landscape exchange: the device value read as a
// TDuplexOption, and the option stored as a device value.
TDuplexOption DuplexFromDevice(int DeviceValue, bool Landscape);
int DuplexToDevice(TDuplexOption Option, bool Landscape);

}  // namespace zelvio
