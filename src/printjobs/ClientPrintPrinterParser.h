#pragma once
// The printer targets of a print job: where the printer description of a
// package sends its files. CreatePrinterTarget reads the JSON description
// and builds one of six targets; PrintJobFile then prints one job file.
//
// Threads: targets are built on the main thread (while the package is
// parsed) and print on the print thread, which owns the printer object.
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

namespace zelvio {

class TCustomPaperSize;

// Turns the encrypted password of a protected document into clear text.
using TOnDecryptionRequestEvent = std::function<std::string(const std::string& EncryptedString)>;

class TClientPrintPrinterParser {
 public:
  virtual ~TClientPrintPrinterParser() = default;

  // Prints the job file; returns the spooler job identifier when the
  // target knows it, else 0. Print thread.
  virtual uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer) = 0;
  // Whether the target prints through the spooler (the default, an
  // installed or a user-selected printer) rather than to a port.
  virtual bool IsSpoolerTarget() const { return false; }

  // Set by the job handler before each file.
  TOnDecryptionRequestEvent OnPasswordDecryptionRequest;
  int32_t Copies = 1;
  // The budgets of the job's documents; set by the package parser.
  TPrintLimits Limits;
  // Set by the job handler: true once the service is stopping, so that a
  // long wait (the serial port's opening loop) gives up. May stay null.
  const std::atomic<bool>* Cancelled = nullptr;
  // Set by the job handler: the device paths the settings allow the port
  // targets besides serial hardware and printer ports.
  std::vector<std::string> ExtraDevicePaths;

 protected:
  TClientPrintPrinterParser() = default;
  bool IsCancelled() const { return Cancelled != nullptr && Cancelled->load(); }
  // The last step of the spooler targets: raw mode prints with
  // PrintRawFile, else the file's kind prints it (CustomPaper may be null).
  // Virtual so that tests can watch what a target hands over.
  virtual uint32_t PrintOnSpooler(const std::string& FileName, TPrinter& Printer,
                                  const TCustomPaperSize* CustomPaper);
};

class TDefaultPrinter : public TClientPrintPrinterParser {
 public:
  explicit TDefaultPrinter(const nlohmann::json& Description);
  uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer) override;
  bool IsSpoolerTarget() const override { return true; }
};

class TInstalledPrinter : public TClientPrintPrinterParser {
 public:
  explicit TInstalledPrinter(const nlohmann::json& Description);
  uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer) override;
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
  uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer) override;

  std::string Port;
  // How long to wait for a reader of a FIFO, and for a write that makes no
  // progress (a printer that stopped taking data).
  std::chrono::milliseconds ReaderWait{10000};
  std::chrono::milliseconds StallLimit{60000};
};

class TSerialPrinter : public TClientPrintPrinterParser {
 public:
  explicit TSerialPrinter(const nlohmann::json& Description);
  uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer) override;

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
  uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer) override;

  std::string IPAddr;
  std::string DNSName;
  int32_t Port = 0;
  // Each 10 MiB chunk must be taken by the printer within this time.
  std::chrono::milliseconds WriteTimeout{60000};
};

class TUserSelectedPrinter : public TClientPrintPrinterParser {
 public:
  explicit TUserSelectedPrinter(const nlohmann::json& Description);
  uint32_t PrintJobFile(const std::string& FileName, TPrinter& Printer) override;
  bool IsSpoolerTarget() const override { return true; }
};

// Builds the target the description's "type" names; throws
// std::runtime_error with the target's message when it is invalid.
std::unique_ptr<TClientPrintPrinterParser> CreatePrinterTarget(const nlohmann::json& Description);

// Raw printing through the spooler: one document per copy, each the whole
// file in 1024-byte writes; the identifier of the last copy's document.
uint32_t PrintRawFile(const std::string& FileName, TPrinter& Printer);

// Typed lookups of the printer description: a member that is absent or of
// another JSON type gives Default.
int32_t JsonInt(const nlohmann::json& Object, const char* Key, int32_t Default);
std::string JsonString(const nlohmann::json& Object, const char* Key,
                       const std::string& Default = {});
bool JsonBool(const nlohmann::json& Object, const char* Key, bool Default = false);

}  // namespace zelvio
