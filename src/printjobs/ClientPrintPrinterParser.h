#pragma once
// The printer targets of a print job: where the printer description of a
// package sends its files. CreatePrinterTarget reads the JSON description
// and builds one of six targets; Destination names the queue its jobs go
// to, and Print then prints one job file as one request.
//
// Threads: targets are built on the main thread (while the package is
// parsed) and print on a print thread of their destination, with the job's
// own printer object; one thread at a time.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devices/SerialPort.h"  // the serial line settings (TDataBits, ...)
#include "printers/KorPrinters.h"
#include "printjobs/PrintLimits.h"
#include "printjobs/PrintRequest.h"

namespace zelvio {

class TCustomPaperSize;

class TClientPrintPrinterParser {
 public:
  virtual ~TClientPrintPrinterParser() = default;

  // Where this target's jobs go.
  virtual TPrintDestination Destination() const = 0;
  // Prints one job file as Request says, with the target's own settings;
  // Printer is the job's printer object (spooler targets select their
  // queue on it and set everything they use; port targets leave it alone).
  // Returns the spooler jobs created for the file. A print thread.
  virtual TPrintResult Print(const TPrintRequest& Request, TPrinter& Printer) = 0;
  // Whether the target prints through the spooler (the default, an
  // installed or a user-selected printer) rather than to a port.
  virtual bool IsSpoolerTarget() const { return false; }

  // Print with a request made of the fields below, raw when Printer is in
  // raw mode; the last spooler job's identifier, or 0.
  // Renderers: where drawn kinds are drawn (null: they cannot be).
  uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer,
                        TKeptRenderer* Renderers = nullptr);
  TOnDecryptionRequestEvent OnPasswordDecryptionRequest;
  int32_t Copies = 1;
  // The budgets of the job's documents; set by the package parser.
  TPrintLimits Limits;
  // True once the service is stopping, so that a long wait (the serial
  // port's opening loop) gives up. May stay null.
  const std::atomic<bool>* Cancelled = nullptr;
  // The service's boxes and converters for PrintJobFile (may stay null).
  const TJobServices* Services = nullptr;
  // Set by the job handler: the device paths the settings allow the port
  // targets besides serial hardware and printer ports.
  std::vector<std::string> ExtraDevicePaths;

 protected:
  TClientPrintPrinterParser() = default;
  static bool IsCancelled(const TPrintRequest& Request) {
    return Request.Cancelled != nullptr && Request.Cancelled->load();
  }
  // The last step of the spooler targets, with the printer selected and set
  // up: raw data goes as it is (PrintRawFile), a file through its kind
  // (CustomPaper may be null). Virtual so that tests can watch what a
  // target hands over.
  virtual TPrintResult PrintOnSpooler(const TPrintRequest& Request, TPrinter& Printer,
                                      const TCustomPaperSize* CustomPaper);
};

class TDefaultPrinter : public TClientPrintPrinterParser {
 public:
  explicit TDefaultPrinter(const nlohmann::json& Description);
  TPrintDestination Destination() const override { return {dkDefault, {}}; }
  TPrintResult Print(const TPrintRequest& Request, TPrinter& Printer) override;
  bool IsSpoolerTarget() const override { return true; }
};

class TInstalledPrinter : public TClientPrintPrinterParser {
 public:
  explicit TInstalledPrinter(const nlohmann::json& Description);
  // Its queue; the default's when it names none.
  TPrintDestination Destination() const override;
  TPrintResult Print(const TPrintRequest& Request, TPrinter& Printer) override;
  bool IsSpoolerTarget() const override { return true; }

  std::string Name;
  TDuplexOption Duplex = doDefault;
  std::string PaperName;
  std::string TrayName;
  bool UseDefaultIfNotExist = false;
};

class TParallelPrinter : public TClientPrintPrinterParser {
 public:
  explicit TParallelPrinter(const nlohmann::json& Description);
  TPrintDestination Destination() const override;
  TPrintResult Print(const TPrintRequest& Request, TPrinter& Printer) override;

  std::string Port;
  // How long to wait for a reader of a FIFO, and for a write that makes no
  // progress (a printer that stopped taking data).
  std::chrono::milliseconds ReaderWait{10000};
  std::chrono::milliseconds StallLimit{60000};
};

class TSerialPrinter : public TClientPrintPrinterParser {
 public:
  explicit TSerialPrinter(const nlohmann::json& Description);
  TPrintDestination Destination() const override;
  TPrintResult Print(const TPrintRequest& Request, TPrinter& Printer) override;

  std::string SerialPort;
  int32_t BaudRate = 0;
  int32_t DataBits = -1;
  int32_t FlowControl = -1;
  int32_t Parity = -1;
  int32_t StopBits = -1;
  // The opening loop's limit, and how long a write may make no progress.
  std::chrono::milliseconds OpenTimeout{std::chrono::seconds(180)};
  std::chrono::milliseconds StallLimit{60000};
};

class TNetworkPrinter : public TClientPrintPrinterParser {
 public:
  explicit TNetworkPrinter(const nlohmann::json& Description);
  TPrintDestination Destination() const override;
  TPrintResult Print(const TPrintRequest& Request, TPrinter& Printer) override;

  std::string IPAddr;
  std::string DNSName;
  int32_t Port = 0;
  // Each 10 MiB chunk must be taken by the printer within this time.
  std::chrono::milliseconds WriteTimeout{60000};
};

class TUserSelectedPrinter : public TClientPrintPrinterParser {
 public:
  explicit TUserSelectedPrinter(const nlohmann::json& Description);
  TPrintDestination Destination() const override { return {dkUserSelected, {}}; }
  // Shows the print dialog (on the main thread) and prints on the queue
  // the person chose.
  TPrintResult Print(const TPrintRequest& Request, TPrinter& Printer) override;
  bool IsSpoolerTarget() const override { return true; }
};

// Builds the target the description's "type" names; throws
// std::runtime_error with the target's message when it is invalid.
std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json& Description);

// Raw printing through the spooler, the whole file in 1024-byte writes:
// one document with the printer's copy count where the queue makes copies
// itself, else one document per copy. Raises EPrinter with the print
// system's reason when it refuses a document.
TPrintResult PrintRawFile(const std::string& FileName, TPrinter& Printer);

}  // namespace zelvio
