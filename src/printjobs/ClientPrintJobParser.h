#pragma once
// The client print job package: its payload is a 32-bit length N, the file
// data section (raw printer data or a ZIP of files), and the printer
// description as JSON. The parser checks it, builds the printer target,
// lists the files in print order and writes each file to disk on request.
//
// Threads: one thread at a time. The handler builds the parser on the main
// thread and may extract on the print thread, as long as the payload stays
// readable (the handler keeps the message's file for that).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Stream.h"
#include "printjobs/ClientJobParser.h"
#include "printjobs/ClientPrintPrinterParser.h"

namespace zelvio {

class TClientPrintJobParser : public TClientJobParser {
 public:
  // Payload: the package payload window (position 0 is its first byte),
  // borrowed; it must stay readable until the last ExtractJobFile. Throws
  // std::runtime_error with the package's or the target's message.
  explicit TClientPrintJobParser(TStream& Payload);
  // The same over a payload the parser owns (a job of a group).
  explicit TClientPrintJobParser(std::unique_ptr<TStream> Payload);
  ~TClientPrintJobParser() override;
  TClientPrintJobParser(const TClientPrintJobParser&) = delete;
  TClientPrintJobParser& operator=(const TClientPrintJobParser&) = delete;

  // Writes the file Name (a TJobFileInfo::Name of this job) to disk and
  // returns its full path in Path: a new file "tmpfile<n>" (raw) or the
  // entry inside the job folder (ZIP), in the service's private temporary
  // folder, mode 0600. Never writes outside the job folder.
  void ExtractJobFile(std::string& Path, const std::string& Name);

  const std::vector<TJobFileInfo>& Files() const { return FileList; }
  TFileType FileType() const { return Type; }
  TClientPrintPrinterParser& PrinterInfo() const { return *Target; }
  // The folder of a ZIP job's files (0700); empty for a raw job.
  const std::string& JobFolder() const { return Folder; }

 private:
  struct TSection;
  struct TZip;
  void Parse();
  void LocateSection();
  void ListRaw();
  void ListZip();
  static std::string MakeJobFolder();
  void ExtractRaw(std::string& Path);
  void ExtractEntry(std::string& Path, const std::string& Name);

  std::unique_ptr<TStream> OwnedPayload;
  TStream& Payload;
  std::unique_ptr<TStream> DataSection;
  nlohmann::json Description;
  int32_t N = 0;
  std::vector<TJobFileInfo> FileList;
  TFileType Type = ftRaw;
  std::unique_ptr<TClientPrintPrinterParser> Target;
  // Where the data section's bytes are read from (see the .cpp); the archive
  // reads through it, so it outlives Zip.
  std::unique_ptr<TSection> Section;
  // A raw job file starts here in the data section: after the copies prefix.
  int64_t RawStart = 0;
  std::unique_ptr<TZip> Zip;
  std::string Folder;
};

}  // namespace zelvio
