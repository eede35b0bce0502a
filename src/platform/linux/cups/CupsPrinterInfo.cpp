/*
 * Answers the printer list requests over CUPS, each request helper on a connection of its own,
 * timed by a TRequestClock. BasicQueues carries the most logic: it enumerates the queues, takes
 * capabilities from the Known cache where the configuration stamp still matches, asks
 * CapabilitiesAtOnce for the rest, and lets a few reader threads select whatever is left one by
 * one. Lock guards Known, while the result slots are shared out by index, so the readers need no
 * lock for them. Failures reach the caller as exceptions, not as shortened lists.
 */
#include "platform/linux/cups/CupsPrinterInfo.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/linux/cups/CupsIpp.h"
#include "platform/linux/cups/CupsPrinter.h"
#include "platform/linux/cups/CupsPrinterRecord.h"

namespace zelvio {

namespace {

// CUPS stamps configuration changes to the second: a queue changed within
// the last seconds may change again under the same stamp, so its
// capabilities are not remembered yet.
constexpr int64_t SettledAfter = 2;

// The clock is declared before the connection that receives its address, so the connection is
// closed first and never holds a dangling pointer.
std::vector<TQueueInfo> EnumerateQueues(const TRequestLimits& Limits, bool BasicOnly) {
  TRequestClock Clock(Limits);
  const THttpConnection Http(ConnectToServer(&Clock));
  if (!Http)
    throw std::runtime_error(std::string("Cannot connect to the print server ") + cupsServer());
  TIppResponse Response = GetAllPrinters(Http.get(), BasicOnly);
  if (!Response) throw std::runtime_error(RequestErrorText(&Clock));
  const TQueueContext Context{UserDefaultPrinter(Http.get()), LocalHostName()};
  // An empty default name may mean that no default is set or that the look-up ran out of time. The
  // flag tells the two apart, so a late answer is not passed on as a list without a default.
  if (Clock.TimedOut) throw std::runtime_error(PrintSystemTimeoutText);
  return QueuesFromResponse(Response.get(), Context);
}

std::string NameOf(const TExtendedInfoPrinter& Record) {
  return Record.Caption.HasValue() ? Record.Caption.Value() : std::string();
}

}  // namespace

std::vector<TExtendedInfoPrinter> TCupsPrinterInfoSource::PrinterRecords(
    const TRequestLimits& Limits) {
  std::vector<TExtendedInfoPrinter> Records;
  for (auto& Queue : EnumerateQueues(Limits, false)) Records.push_back(std::move(Queue.Record));
  return Records;
}

std::string TCupsPrinterInfoSource::DefaultPrinterName(const TRequestLimits& Limits) {
  TRequestClock Clock(Limits);
  const THttpConnection Http(ConnectToServer(&Clock));
  if (!Http)
    throw std::runtime_error(std::string("Cannot connect to the print server ") + cupsServer());
  std::string Name = UserDefaultPrinter(Http.get());
  if (Clock.TimedOut) throw std::runtime_error(PrintSystemTimeoutText);
  return Name;
}

// The result holds only those wanted queues that CapabilitiesFromAttributes can describe. A name
// absent from the map is no error: the caller has to read that queue another way. No names means
// no connection at all.
std::map<std::string, TPrinterCapabilities> TCupsPrinterInfoSource::CapabilitiesAtOnce(
    const std::vector<std::string>& Names, const TRequestLimits& Limits) {
  std::map<std::string, TPrinterCapabilities> Found;
  if (Names.empty()) return Found;
  TRequestClock Clock(Limits);
  const THttpConnection Http(ConnectToServer(&Clock));
  if (!Http)
    throw std::runtime_error(std::string("Cannot connect to the print server ") + cupsServer());
  const TIppResponse Response = GetAllPrinters(Http.get(), CapabilityAttributes());
  if (!Response) throw std::runtime_error(RequestErrorText(&Clock));
  std::set<std::string> Wanted(Names.begin(), Names.end());
  ForEachPrinter(Response.get(), [&](const TIppGroup& A) {
    const char* Name = ippGetString(A.at("printer-name"), 0, nullptr);
    if (Name == nullptr || Wanted.count(Name) == 0) return;
    if (auto Caps = CapabilitiesFromAttributes(A)) Found.emplace(Name, std::move(*Caps));
  });
  return Found;
}

std::unique_ptr<TPrinter> TCupsPrinterInfoSource::NewPrinter(const TRequestLimits& Limits) {
  return std::make_unique<TCupsPrinter>(Limits);
}

std::unique_ptr<TPrinter> TCupsPrinterInfoSource::NewQueuePrinter(const TRequestLimits& Limits) {
  // Finds each queue when it is selected, without listing them all first.
  return std::make_unique<TCupsPrinter>(Limits, true);
}

std::vector<TBasicQueue> TCupsPrinterInfoSource::BasicQueues(TPrinter&,
                                                             const TRequestLimits& Limits) {
  std::vector<TQueueInfo> Queues = EnumerateQueues(Limits, true);
  const int64_t Now = static_cast<int64_t>(std::time(nullptr));

  std::vector<std::optional<TPrinterCapabilities>> Caps(Queues.size());
  std::vector<size_t> Missing;
  {
    // Held just for the cache look-up; the requests below run unlocked, so a slow server does not
    // block another caller here. A stamp of 0 means the queue told no change time, and such a
    // queue is read afresh.
    std::lock_guard G(Lock);
    for (size_t I = 0; I < Queues.size(); ++I) {
      auto Found = Known.find(NameOf(Queues[I].Record));
      if (Found != Known.end() && Queues[I].ConfigChanged != 0 &&
          Found->second.ConfigChanged == Queues[I].ConfigChanged)
        Caps[I] = Found->second.Capabilities;
      else
        Missing.push_back(I);
    }
  }

  // Those whose capabilities one request tells; the others are shared out
  // among a few printer objects of their own, each on its own connection.
  if (!Missing.empty()) {
    std::vector<std::string> Names;
    for (size_t I : Missing) Names.push_back(NameOf(Queues[I].Record));
    auto AtOnce = CapabilitiesAtOnce(Names, Limits);
    std::vector<size_t> Left;
    for (size_t I : Missing) {
      auto Found = AtOnce.find(NameOf(Queues[I].Record));
      if (Found != AtOnce.end())
        Caps[I] = std::move(Found->second);
      else
        Left.push_back(I);
    }
    Missing = std::move(Left);
  }
  std::atomic<size_t> Next{0};
  std::vector<char> Gone(Queues.size(), 0);  // one byte each: written by several threads
  std::exception_ptr Failure;
  std::mutex FailureLock;
  // Runs on several threads at once. The atomic counter hands each index to one reader, which
  // alone writes Caps and Gone there. Exceptions are caught inside because one leaving a thread
  // function would end the process; the first is kept, and moving Next to the end stops the other
  // readers after their current queue.
  auto Read = [&] {
    try {
      auto Printer = NewPrinter(Limits);
      for (size_t K = Next++; K < Missing.size(); K = Next++) {
        if (Limits.Cancelled != nullptr && Limits.Cancelled->load()) return;
        const size_t I = Missing[K];
        const std::string Name = NameOf(Queues[I].Record);
        // A queue deleted since the enumeration is no longer listed.
        if (Printer->Printers().IndexOfText(Name) < 0) {
          Gone[I] = 1;
          continue;
        }
        Caps[I] = ReadCapabilities(*Printer, Name);
      }
    } catch (...) {
      std::lock_guard G(FailureLock);
      if (!Failure) Failure = std::current_exception();
      Next = Missing.size();
    }
  };
  // Rounds up, capped by Readers: with 16 queues per reader, 16 missing queues give 1 reader, 17
  // give 2 and 40 give 3. The lower bound of 1 keeps the division valid.
  const size_t PerReader = std::max<size_t>(1, QueuesPerReader);
  const size_t Count =
      std::min<size_t>(std::max(1u, Readers), (Missing.size() + PerReader - 1) / PerReader);
  std::vector<std::thread> Threads;
  // Starts at 1 because the calling thread is a reader too. The threads use this function's
  // locals, so they are joined before anything is rethrown.
  for (size_t T = 1; T < Count; ++T) Threads.emplace_back(Read);
  if (!Missing.empty()) Read();
  for (auto& T : Threads) T.join();
  if (Failure) std::rethrow_exception(Failure);
  // Cancelled readers return quietly with slots unfilled; raising here keeps a partial list from
  // being returned or remembered.
  if (Limits.Cancelled != nullptr && Limits.Cancelled->load())
    throw std::runtime_error(PrintSystemTimeoutText);

  std::vector<TBasicQueue> Result;
  std::lock_guard G(Lock);
  std::unordered_map<std::string, TKnown> Present;
  for (size_t I = 0; I < Queues.size(); ++I) {
    if (Gone[I] || !Caps[I]) continue;
    const std::string Name = NameOf(Queues[I].Record);
    // With a stamp of 1000, the queue is remembered from second 1002 on, not at 1001. Now was
    // taken after the enumeration and before the capability reads, so slow reads do not make a
    // fresh change look settled. The copy into Present must come before the moves below.
    if (Queues[I].ConfigChanged != 0 && Queues[I].ConfigChanged <= Now - SettledAfter)
      Present[Name] = {Queues[I].ConfigChanged, *Caps[I]};
    Result.push_back({std::move(Queues[I].Record), std::move(*Caps[I])});
  }
  // Only the queues listed now are remembered.
  Known = std::move(Present);
  return Result;
}

}  // namespace zelvio
