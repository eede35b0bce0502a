/*
 * Scans one image in two steps: Connect opens Source, then Scan reads a frame and encodes it into
 * ImageData. Cancel may arrive before or during either, so Lock guards the Source pointer.
 */
#include "devices/ScannerDevice.h"

#include <chrono>
#include <stdexcept>

namespace zelvio {

TScannerDevice::TScannerDevice(const TClientScanJobParser& JobParser, TOpener Open)
    : Parser(JobParser), Opener(Open ? std::move(Open) : TOpener(OpenSaneScanner)) {}

void TScannerDevice::Connect() {
  auto Opened = Opener(Parser.ScannerName, Parser.Color(), Parser.Resolution);
  std::lock_guard Guard(Lock);
  Source = std::move(Opened);
  // A Cancel during the opening found no Source; its flag, set before it locks, is honoured here.
  if (Cancelled) Source->Cancel();
}

void TScannerDevice::Scan() {
  try {
    TScanSource* S;
    {
      // Held only to fetch the pointer, so Cancel can still get in during Read.
      std::lock_guard Guard(Lock);
      S = Source.get();
    }
    if (S == nullptr) throw std::runtime_error("Cannot find source ");
    const TScanFrame Frame = S->Read();
    const auto Before = std::chrono::steady_clock::now();
    ImageData = EncodeScanFrame(Frame, Parser.Png());
    EncodeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Before)
                   .count();
  } catch (const std::exception& E) {
    throw std::runtime_error(std::string("Could not start scan job. ") + E.what());
  }
  if (OnImage) OnImage();
}

void TScannerDevice::Cancel() {
  Cancelled = true;
  std::lock_guard Guard(Lock);
  if (Source) Source->Cancel();
}

}  // namespace zelvio
