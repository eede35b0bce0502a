#include "platform/linux/cups/CupsPrinterInfo.h"

#include <stdexcept>

#include "platform/linux/cups/CupsIpp.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "platform/linux/cups/CupsPrinterRecord.h"

namespace zelvio {

std::vector<TExtendedInfoPrinter> TCupsPrinterInfoSource::PrinterRecords(
    const TRequestLimits& Limits) {
  TRequestClock Clock(Limits);
  http_t* Http = ConnectToServer(&Clock);
  if (Http == nullptr)
    throw std::runtime_error(std::string("Cannot connect to the print server ") + cupsServer());
  struct TClose {
    http_t* H;
    ~TClose() { httpClose(H); }
  } Close{Http};
  TIppResponse Response = GetAllPrinters(Http);
  if (!Response) throw std::runtime_error(RequestErrorText(&Clock));
  const TQueueContext Context{UserDefaultPrinter(Http), LocalHostName()};
  if (Clock.TimedOut) throw std::runtime_error(PrintSystemTimeoutText);
  std::vector<TExtendedInfoPrinter> Records;
  for (auto& Queue : QueuesFromResponse(Response.get(), Context))
    Records.push_back(std::move(Queue.Record));
  return Records;
}

std::unique_ptr<TPrinter> TCupsPrinterInfoSource::NewPrinter(const TRequestLimits& Limits) {
  return std::make_unique<TCupsPrinter>(Limits);
}

}  // namespace zelvio
