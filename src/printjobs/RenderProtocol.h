#pragma once
// What the service and a renderer say to each other (ARCHITECTURE.md, "The
// renderer"): one packet per message on the renderer's channel, a type
// byte then JSON (or PDF bytes). The page set-up is the destination
// printer's capabilities and the job's settings as the target left them,
// which the renderer's printer object reproduces.
//
// Threads: any; plain data.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "printers/KorPrinters.h"
#include "printjobs/PrintLimits.h"

namespace zelvio {

// Message types. Service to renderer: rmJob (JSON, the document's
// descriptor along), rmAnswer (JSON, a converted PDF's descriptor along).
// Renderer to service: rmBeginDocument (JSON settings), rmData (PDF
// bytes of the open document), rmEndDocument (JSON, answered with the
// spooler job), rmRequest (JSON, answered), rmResult (JSON, the last).
enum TRenderMessage : char {
  rmJob = 'J',
  rmAnswer = 'A',
  rmBeginDocument = 'B',
  rmData = 'D',
  rmEndDocument = 'E',
  rmRequest = 'Q',
  rmResult = 'R',
};

// The exit code of a renderer whose memory ran out (the allocation that
// failed passed its address space limit).
constexpr int RendererOutOfMemoryExit = 3;

struct TPageSetupPaper {
  std::string Name;
  TPaperRect Portrait;
  TPaperRect Landscape;
};

struct TPageSetup {
  std::string PrinterName;  // empty when no printer is installed
  int32_t Xdpi = 72, Ydpi = 72;
  std::vector<TPageSetupPaper> Papers;
  std::string PaperName;
  TPrinterOrientation Orientation = orPortrait;
  std::vector<std::string> Bins;
  std::string BinName;
  std::string DefaultBinName;
  TDuplexOption Duplex = doSimplex;
  TDuplexOption DefaultDuplex = doSimplex;
  int32_t Copies = 1;
  bool CanRenderCopies = true;
  bool SupportsDuplex = false;
};

// The set-up of Printer as it stands (its orientation is changed and put
// back to read the papers' rectangles both ways).
TPageSetup SnapshotPageSetup(TPrinter& Printer);
nlohmann::json PageSetupToJson(const TPageSetup& Setup);
// Throws std::runtime_error on a malformed set-up.
TPageSetup PageSetupFromJson(const nlohmann::json& Json);

// What a document may ask of the decoders, as the renderer gets it.
nlohmann::json PrintLimitsToJson(const TPrintLimits& Limits);
TPrintLimits PrintLimitsFromJson(const nlohmann::json& Json);

// The settings a renderer's document begins with.
struct TDocumentSettings {
  std::string Title;
  std::string PaperName;
  TPrinterOrientation Orientation = orPortrait;
  std::string BinName;
  TDuplexOption Duplex = doSimplex;
  int32_t Copies = 1;
};
nlohmann::json DocumentSettingsToJson(const TDocumentSettings& Settings);
TDocumentSettings DocumentSettingsFromJson(const nlohmann::json& Json);

}  // namespace zelvio
