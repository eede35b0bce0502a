// How each printer target prints a job file, and where its jobs go.
//
// Threads: everything here runs on a print thread of the target's
// destination, with the job's own printer object. Waits are bounded (the
// serial port's opening loop, the network printer's connect and writes, a
// FIFO's reader, every CUPS request) and give up when the request's
// Cancelled flag is raised at shutdown. The print dialog and the duplex box
// are shown by the main thread while this thread waits for the answer.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>

#include "core/Stream.h"
#include "core/UserInterface.h"
#include "devices/ParallelPort.h"
#include "devices/SerialPort.h"
#include "printers/PrintSources.h"
#include "printjobs/ClientPrintPrinterParser.h"
#include "printjobs/CustomPaperSize.h"
#include "printjobs/FileBase.h"
#include "printjobs/RendererClient.h"

namespace zelvio {

namespace {

// A file's failure as the page reads it: the text as it is, then the file's
// name unless the text names it already (a package holds many files).
std::string NamingFile(const std::string& Text, const std::string& Name) {
  if (Name.empty() || Text.find("\"" + Name + "\"") != std::string::npos) return Text;
  return Text + " (file \"" + Name + "\")";
}

constexpr size_t PortChunk = 1024;
constexpr size_t NetworkChunk = 10485760;

// Reads up to Count bytes; fewer only at the end of the file.
size_t ReadChunk(TStream& File, char* Buffer, size_t Count) {
  size_t Got = 0;
  while (Got < Count) {
    const size_t N = File.Read(Buffer + Got, Count - Got);
    if (N == 0) break;
    Got += N;
  }
  return Got;
}

// Sends the file Copies times from its first byte, in chunks of Chunk
// bytes, each handed to Send whole.
template <typename TSend>
void SendCopies(TStream& File, int32_t Copies, size_t Chunk, TSend&& Send) {
  if (Copies < 1) return;
  std::vector<char> Buffer(
      std::min<int64_t>(static_cast<int64_t>(Chunk), std::max<int64_t>(File.Size(), 1)));
  for (int32_t Copy = 0; Copy < Copies; ++Copy) {
    File.Seek(0, TSeekOrigin::soBeginning);
    for (;;) {
      const size_t N = ReadChunk(File, Buffer.data(), Buffer.size());
      if (N == 0) break;
      Send(Buffer.data(), N);
      if (N < Buffer.size()) break;
    }
  }
}

// A bare device name ("lp0") lives in /dev.
std::string ParallelDevicePath(const std::string& Port) {
  return Port.find('/') == std::string::npos ? "/dev/" + Port : Port;
}

}  // namespace

uint32_t TClientPrintPrinterParser::PrintJobFile(const std::string& FileName, TPrinter& Printer,
                                                 TKeptRenderer* Renderers) {
  TPrintRequest Request;
  Request.File = FileName;
  Request.Name = std::filesystem::path(FileName).filename().string();
  Request.Raw = Printer.RawMode();
  Request.Copies = Copies;
  Request.Decrypt = OnPasswordDecryptionRequest;
  Request.Cancelled = Cancelled;
  Request.Renderer = Renderers;
  Request.Services = Services;
  const TPrintResult Result = Print(Request, Printer);
  return Result.JobIds.empty() ? 0 : Result.JobIds.back();
}

TPrintResult TClientPrintPrinterParser::PrintOnSpooler(const TPrintRequest& Request,
                                                       TPrinter& Printer,
                                                       const TCustomPaperSize* CustomPaper) {
  if (Request.Raw) return PrintRawFile(Request.File, Printer);
  // The drawn kinds and the files CUPS converts itself: the file's kind
  // prints it. This call is the one place a file's kind is printed from.
  // Documents are decoded and drawn in a sandboxed renderer, never here.
  uint32_t Id = 0;
  try {
    const bool Drawn = KindDrawsFile(Request.File);
    if (Drawn && Request.Renderer == nullptr)
      throw std::runtime_error("The document \"" + Request.Name +
                               "\" could not be drawn: the service has no renderer");
    TFileKindHooks Hooks;
    Hooks.OnPasswordDecryptionRequest = Request.Decrypt;
    Hooks.Renderers = Request.Renderer;
    Hooks.Services = Request.Services;
    Id = Drawn ? PrintFileInRenderer(*Request.Renderer, Request.File, Printer, Request.Decrypt,
                                     CustomPaper, Request.Cancelled, Limits)
               : PrintFileByKind(Request.File, Printer, Hooks, CustomPaper, Limits);
  } catch (const EPrinter& E) {
    throw EPrinter(NamingFile(E.what(), Request.Name));
  } catch (const std::exception& E) {
    throw std::runtime_error(NamingFile(E.what(), Request.Name));
  }
  TPrintResult Result;
  if (Id > 0) {
    Result.JobIds.push_back(Id);
  } else if (const std::string Why = Printer.RefusalText(); !Why.empty()) {
    // A document the print system refused is a failure, never a job done.
    throw EPrinter(NamingFile(Why, Request.Name));
  }
  return Result;
}

TPrintResult PrintRawFile(const std::string& FileName, TPrinter& Printer) {
  TFileStream File(FileName, TFileStream::TMode::fmOpenRead);
  Printer.SetRawMode(true);
  const int32_t Copies = std::max<int32_t>(1, Printer.Copies());
  // One job with its copy count where the queue makes copies; else one
  // document per copy, each followed.
  const bool QueueCopies = Copies > 1 && Printer.CanRenderCopies();
  const int32_t Documents = QueueCopies ? 1 : Copies;
  if (!QueueCopies) Printer.SetCopies(1);
  std::vector<char> Buffer(PortChunk);
  TPrintResult Result;
  for (int32_t Copy = 0; Copy < Documents; ++Copy) {
    Printer.SetRawMode(true);
    File.Seek(0, TSeekOrigin::soBeginning);
    Printer.BeginDoc();
    try {
      for (;;) {
        const size_t N = ReadChunk(File, Buffer.data(), Buffer.size());
        if (N == 0) break;
        int32_t Written = 0;
        // A refused document takes nothing more; EndDoc then reports 0.
        if (!Printer.Write(Buffer.data(), static_cast<int32_t>(N), Written)) break;
      }
    } catch (...) {
      // Never leave the document open behind an error.
      try {
        Printer.Abort();
      } catch (const std::exception&) {
      }
      throw;
    }
    const int32_t Id = Printer.EndDoc();
    if (Id <= 0) {
      const std::string Why = Printer.RefusalText();
      throw EPrinter(Why.empty() ? std::string("The print server refused the document") : Why);
    }
    Result.JobIds.push_back(static_cast<uint32_t>(Id));
  }
  return Result;
}

namespace {

// What every spooler target does once its queue is selected: the request's
// copies, mode and name.
void TakeRequest(const TPrintRequest& Request, TPrinter& Printer) {
  Printer.SetRawMode(Request.Raw);
  Printer.SetCopies(Request.Copies);
  Printer.JobName = Request.Name;
}

}  // namespace

TPrintResult TDefaultPrinter::Print(const TPrintRequest& Request, TPrinter& Printer) {
  Printer.SetPrinterIndex(-1);
  TakeRequest(Request, Printer);
  return PrintOnSpooler(Request, Printer, nullptr);
}

TPrintDestination TInstalledPrinter::Destination() const {
  if (Name.empty()) return {dkDefault, {}};
  return {dkQueue, Name};
}

TPrintResult TInstalledPrinter::Print(const TPrintRequest& Request, TPrinter& Printer) {
  try {
    Printer.SetPrinter(Name);
  } catch (const std::exception& E) {
    // A print server that does not answer is not a printer that is missing.
    if (!UseDefaultIfNotExist || std::string(E.what()) == PrintSystemTimeoutText) throw;
    Printer.SetPrinterIndex(-1);
  }
  const bool Custom = IsCustomPaperName(PaperName);
  if (!PaperName.empty() && !Custom) Printer.PaperSize().SetPaperName(PaperName);
  std::optional<TCustomPaperSize> CustomPaper;
  if (Custom) {
    CustomPaper.emplace(PaperName);
    // The spooler job asks for exactly this size.
    TCustomPaperSize Millimetres = *CustomPaper;
    Millimetres.ConvertTo(puMillimeter);
    Printer.SetCustomPaper(PaperName, static_cast<int32_t>(std::lround(Millimetres.Width() * 100)),
                           static_cast<int32_t>(std::lround(Millimetres.Height() * 100)));
  }
  if (!TrayName.empty()) Printer.SetBinName(TrayName);
  Printer.SetDuplex(Duplex);
  TakeRequest(Request, Printer);
  return PrintOnSpooler(Request, Printer, CustomPaper ? &*CustomPaper : nullptr);
}

TPrintResult TUserSelectedPrinter::Print(const TPrintRequest& Request, TPrinter& Printer) {
  // The main thread shows the dialog; this thread waits for the answer.
  const TPrintDialogResult Answer =
      Request.Services != nullptr
          ? ShowPrintDialogAndWait(Request.Services->Main, Request.Services->Ui)
          : ShowPrintDialogAndWait(nullptr, nullptr);
  if (!Answer.Accepted) throw EPrinter("User has cancelled the operation.");
  Printer.SetPrinter(Answer.PrinterName);
  // The request's count replaces any count chosen in the dialog.
  TakeRequest(Request, Printer);
  return PrintOnSpooler(Request, Printer, nullptr);
}

TPrintDestination TParallelPrinter::Destination() const {
  return {dkParallel, ParallelDevicePath(Port)};
}

TPrintDestination TSerialPrinter::Destination() const {
  const std::string Device = SerialDevicePath(SerialPort);
  return {dkSerial, Device.empty() ? SerialPort : Device};
}

TPrintDestination TNetworkPrinter::Destination() const {
  return {dkNetwork, (!IPAddr.empty() ? IPAddr : DNSName) + ":" + std::to_string(Port)};
}

TPrintResult TParallelPrinter::Print(const TPrintRequest& Request, TPrinter& /*Printer*/) {
  const std::string& FileName = Request.File;
  const int32_t Copies = Request.Copies;
  const std::atomic<bool>* Cancelled = Request.Cancelled;
  TFileStream File(FileName, TFileStream::TMode::fmOpenRead);
  const std::string Failure = "Could not print to port \"" + Port + "\"";
  std::unique_ptr<TParallelPort> Out;
  try {
    Out = OpenParallelPort(ParallelDevicePath(Port), Cancelled,
                           {ReaderWait, StallLimit, ExtraDevicePaths});
    // A failed write fails the job: nothing is dropped silently.
    SendCopies(File, Copies, PortChunk,
               [&](const char* Data, size_t Size) { Out->Write(Data, Size); });
  } catch (const EDevicePort& E) {
    throw std::runtime_error(Failure + ": " + E.what());
  }
  return {};
}

TPrintResult TSerialPrinter::Print(const TPrintRequest& Request, TPrinter& /*Printer*/) {
  using Clock = std::chrono::steady_clock;
  const std::string& FileName = Request.File;
  const int32_t Copies = Request.Copies;
  const std::atomic<bool>* Cancelled = Request.Cancelled;
  TFileStream File(FileName, TFileStream::TMode::fmOpenRead);
  const std::string Failure = "Could not open port " + SerialPort;
  const std::string Device = SerialDevicePath(SerialPort);
  if (Device.empty()) throw std::runtime_error(Failure + ": not a serial device name");

  TSerialSettings Settings;
  Settings.Parity = static_cast<TParity>(Parity);
  Settings.BaudRate = static_cast<uint32_t>(BaudRate);
  Settings.DataBits = static_cast<TDataBits>(DataBits);
  Settings.StopBits = static_cast<TStopBits>(StopBits);
  Settings.FlowControl = static_cast<TFlowControl>(FlowControl);

  // A device that is missing, busy or refusing its settings may come: try
  // again every 100 ms for 180 s. What is no serial device is refused at
  // once.
  const auto Start = Clock::now();
  std::unique_ptr<TSerialPort> Port = CreateSerialPort(ExtraDevicePaths);
  std::string LastError;
  for (;;) {
    try {
      Port->Open(Device, Settings);
      break;
    } catch (const ESerialPort& E) {
      if (!E.OpenFailed) throw std::runtime_error(Failure + ": " + E.what());
      LastError = E.Code == ENOENT ? std::string() : std::string(": ") + E.what();
    }
    if (IsCancelled(Request)) throw std::runtime_error(Failure + ". Cancelled");
    if (Clock::now() - Start >= OpenTimeout)
      throw std::runtime_error(Failure + ". Timeout" + LastError);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  try {
    SendCopies(File, Copies, PortChunk, [&](const char* Data, size_t Size) {
      Port->Write(Data, Size, Cancelled, StallLimit);
    });
    // Let the last bytes leave before the port closes.
    Port->Drain(Cancelled);
  } catch (const ESerialPort& E) {
    throw std::runtime_error("Could not write to port " + SerialPort + ": " + E.what());
  }
  Port->Close(false);
  return {};
}

TPrintResult TNetworkPrinter::Print(const TPrintRequest& Request, TPrinter& /*Printer*/) {
  namespace asio = boost::asio;
  const std::string& FileName = Request.File;
  const int32_t Copies = Request.Copies;
  const auto IsCancelled = [&] { return TClientPrintPrinterParser::IsCancelled(Request); };
  using tcp = asio::ip::tcp;
  using boost::system::error_code;

  asio::io_context Io;
  tcp::socket Socket(Io);
  TFileStream File(FileName, TFileStream::TMode::fmOpenRead);
  const std::string Host = !IPAddr.empty() ? IPAddr : DNSName;
  // The design's texts first, then which printer and what the code means.
  const std::string Where = Host + ":" + std::to_string(Port);
  const auto ConnectFailure = [&Where](int Code) {
    return std::runtime_error(
        "Could not connect to the network printer. Connection Error: " + std::to_string(Code) +
        " (" + Where + ": " + std::strerror(Code) + ")");
  };
  const auto TransferFailure = [&Where](int Code, const std::string& Text) {
    return std::runtime_error("Connection error to printer\".\r\nDetails: " + std::to_string(Code) +
                              " - " + Text + " (" + Where + ")");
  };

  // Runs Io until the pending operation ends (Result no longer
  // would_block), Limit passes or the service stops; then the operation
  // is cancelled and its handler run, and the reason is returned.
  const auto RunFor = [&](error_code& Result, std::chrono::milliseconds Limit) -> int {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (Result == asio::error::would_block) {
      const auto Now = std::chrono::steady_clock::now();
      if (Now >= Deadline || IsCancelled()) break;
      Io.restart();
      Io.run_for(std::min<std::chrono::steady_clock::duration>(Deadline - Now,
                                                               std::chrono::milliseconds(100)));
    }
    if (Result != asio::error::would_block) return 0;
    error_code Ignored;
    Socket.close(Ignored);
    Io.restart();
    Io.run();
    return IsCancelled() ? ECANCELED : ETIMEDOUT;
  };

  // The name is resolved first; a name that cannot be resolved counts as a
  // failed connection (no route to that host).
  error_code Ec;
  tcp::resolver Resolver(Io);
  const auto Endpoints = Resolver.resolve(Host, std::to_string(Port), Ec);
  if (Ec)
    throw ConnectFailure(Ec.category() == boost::system::system_category() ? Ec.value()
                                                                           : EHOSTUNREACH);

  // Connect within 1500 ms, trying each address of the name in turn.
  error_code Connected = asio::error::would_block;
  asio::async_connect(Socket, Endpoints,
                      [&](const error_code& E, const tcp::endpoint&) { Connected = E; });
  if (const int Code = RunFor(Connected, std::chrono::milliseconds(1500)); Code != 0)
    throw ConnectFailure(Code);
  if (Connected) throw ConnectFailure(Connected.value());

  // Each chunk whole; a printer that takes nothing for WriteTimeout fails.
  SendCopies(File, Copies, NetworkChunk, [&](const char* Data, size_t Size) {
    error_code Sent = asio::error::would_block;
    asio::async_write(Socket, asio::buffer(Data, Size),
                      [&](const error_code& E, size_t) { Sent = E; });
    if (const int Code = RunFor(Sent, WriteTimeout); Code != 0)
      throw TransferFailure(Code, std::strerror(Code));
    if (Sent) throw TransferFailure(Sent.value(), Sent.message());
  });
  // Send the end of the data before closing, so that it all arrives.
  Socket.shutdown(tcp::socket::shutdown_send, Ec);
  Socket.close(Ec);
  return {};
}

}  // namespace zelvio
