#pragma once
// Documents drawn out of the service: a renderer process (zelvio-renderer,
// sandboxed) decodes and draws a job file with the file kinds on a
// printer object made from the destination's page set-up, and sends back
// each document as a PDF, which is streamed into a spooler job here. A
// renderer that crashes, passes its memory or time limit fails only that
// file, with a clear error; the spooler job it had begun is cancelled.
//
// One renderer is kept started and waiting (its libraries and fonts
// loaded), so that a document starts drawing at once. A renderer draws the
// files of one print request only (one page's package, in that request's
// own folder), one after another, and then ends: none ever holds documents
// of two pages, and a package of many pictures does not start one per file.
//
// Threads: PrintFileInRenderer on any print thread (it waits for the
// renderer); the pool's own thread starts the renderers, so that their
// death signal follows the pool, not a thread that came and went.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/RenderChannel.h"
#include "printers/KorPrinters.h"
#include "printjobs/ClientPrintPrinterParser.h"
#include "printjobs/JobServices.h"

namespace zelvio {

class TCustomPaperSize;

struct TRendererLimits {
  int MemoryMiB = 1024;      // the setting RendererMemoryMiB
  int TimeoutSeconds = 120;  // the setting RendererTimeoutSeconds
};

class TRendererPool {
 public:
  // Program: the renderer's path; empty: $ZELVIO_RENDERER, else
  // "zelvio-renderer" beside this program.
  explicit TRendererPool(TRendererLimits Limits, std::string Program = {});
  ~TRendererPool();  // Stop()
  TRendererPool(const TRendererPool&) = delete;
  TRendererPool& operator=(const TRendererPool&) = delete;

  // Any thread. The limits a renderer taken from now on gets.
  TRendererLimits Limits() const;
  void SetLimits(TRendererLimits Limits);
  const std::string& Program() const { return Path; }
  // A started renderer (the waiting one, or a new one); nullptr with Error
  // set when none can be started or the pool has stopped.
  std::unique_ptr<TRendererProcess> Take(std::string& Error);
  // Ends the waiting renderer and the pool's thread; Take fails afterwards.
  void Stop();

 private:
  void Run();
  TRendererLimits Limit;
  const std::string Path;
  mutable std::mutex Lock;
  std::condition_variable Changed;
  std::unique_ptr<TRendererProcess> Warm;
  std::string StartError;
  bool Wanted = true;  // a renderer should be started
  bool Stopping = false;
  std::thread Starter;
};

// Where a print request's documents are drawn: renderers from Pool, and
// the one the request keeps between its files. Only files in Folder (the
// request's own job folder; empty: none) are drawn in the kept one; a
// renderer that failed, was cancelled or drew a file that trims itself is
// not kept. The kept renderer ends with this object. Services answer the
// renderers' requests (the "Duplex" box, LibreOffice's conversion).
class TKeptRenderer {
 public:
  explicit TKeptRenderer(TRendererPool& Pool, std::string JobFolder = {},
                         TJobServices Services = {});
  ~TKeptRenderer();
  TKeptRenderer(const TKeptRenderer&) = delete;
  TKeptRenderer& operator=(const TKeptRenderer&) = delete;

  TRendererPool& Pool() const { return Renderers; }
  const std::string& Folder() const { return JobFolder; }
  const TJobServices& Services() const { return Job; }
  // The kept renderer (still running), or nullptr; the caller owns it now.
  std::unique_ptr<TRendererProcess> Take();
  void Keep(std::unique_ptr<TRendererProcess> Renderer) { Kept = std::move(Renderer); }

 private:
  TRendererPool& Renderers;
  const std::string JobFolder;
  const TJobServices Job;
  std::unique_ptr<TRendererProcess> Kept;
};

// Prints FileName (a kind that draws: KindDrawsFile) in a renderer on
// Printer as the target set it up, as PrintFileByKind would in-process;
// returns the spooler job identifier of the last document. The renderer's
// requests are answered here: the duplex box, the password's decryption
// (Decrypt, may be unset), LibreOffice's conversion. Cancelled (may be
// null) ends the renderer when it becomes true.
// Limits are what the document may ask of the decoders inside the renderer.
// Renderers: the request's; its kept renderer is used when it holds one,
// and is the renderer afterwards when the file lies in its folder.
uint32_t PrintFileInRenderer(TKeptRenderer& Renderers, const std::string& FileName,
                             TPrinter& Printer, const TOnDecryptionRequestEvent& Decrypt,
                             const TCustomPaperSize* CustomPaper,
                             const std::atomic<bool>* Cancelled, const TPrintLimits& Limits = {});

}  // namespace zelvio
