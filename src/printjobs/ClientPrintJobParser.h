#pragma once
// The client print job package: its payload is a 32-bit length N, the file
// data section (raw printer data or a ZIP of files), and the printer
// description as JSON. The parser checks it, builds the printer target,
// lists the files in print order and writes each file to disk on request.
//
// Budgets (TPrintLimits): the description's size, the archive's entries and
// every copy count are checked while parsing; the declared sizes of the
// files against the extraction limits too, and the bytes really written
// again while extracting (declared sizes can lie). A refusal names the
// limit and its setting.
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
#include "printjobs/PrintLimits.h"

namespace zelvio {

// What the packages of one request have written so far, against the
// extraction limits: one package's own, or shared by the jobs of a group.
struct TExtractTally {
  uint64_t Expanded = 0;    // bytes written to job files
  uint64_t Compressed = 0;  // archive bytes of the entries they came from
};

class TClientPrintJobParser : public TClientJobParser {
 public:
  // Payload: the package payload window (position 0 is its first byte),
  // borrowed; it must stay readable until the last ExtractJobFile. Throws
  // std::runtime_error with the package's or the target's message. Tally:
  // shared with the other jobs of a group; null for a package of its own.
  explicit TClientPrintJobParser(TStream& Payload, const TPrintLimits& Limits = {},
                                 std::shared_ptr<TExtractTally> Tally = nullptr);
  // The same over a payload the parser owns (a job of a group).
  explicit TClientPrintJobParser(std::unique_ptr<TStream> Payload, const TPrintLimits& Limits = {},
                                 std::shared_ptr<TExtractTally> Tally = nullptr);
  ~TClientPrintJobParser() override;
  TClientPrintJobParser(const TClientPrintJobParser&) = delete;
  TClientPrintJobParser& operator=(const TClientPrintJobParser&) = delete;

  // Writes the file Name (a TJobFileInfo::Name of this job) to disk and
  // returns its full path in Path: a new file "tmpfile<n>" (raw) or the
  // entry inside the job folder (ZIP), in the service's private temporary
  // folder, mode 0600. Never writes outside the job folder. A file that
  // passes an extraction limit or finds the disk full is refused and
  // nothing of it stays on disk.
  void ExtractJobFile(std::string& Path, const std::string& Name);
  // The ZIP's entries inside folders ("img/logo.png"), which are not files
  // to print but what an HTML file of the job may use: written below the
  // job folder, with their folders, the first time an HTML file of the job
  // is extracted, under the same limits; removed with the parser.
  void ExtractResources();

  const std::vector<TJobFileInfo>& Files() const { return FileList; }
  TFileType FileType() const { return Type; }
  TClientPrintPrinterParser& PrinterInfo() const { return *Target; }
  // The folder of a ZIP job's files (0700); empty for a raw job.
  const std::string& JobFolder() const { return Folder; }

 private:
  struct TSection;
  struct TZip;
  void Parse();
  // Refuses Expanded bytes written from Compressed bytes of archive.
  void CheckExtraction(uint64_t Expanded, uint64_t Compressed) const;
  void CheckCopies(int32_t Copies) const;
  void LocateSection();
  void ListRaw();
  void ListZip();
  static std::string MakeJobFolder();
  void ExtractRaw(std::string& Path);
  void ExtractEntry(std::string& Path, const std::string& Name);
  // Writes entry Index (Compressed bytes in the archive) to Fd.
  void CopyEntry(uint64_t Index, uint64_t Compressed, int Fd, const std::string& Path);

  std::unique_ptr<TStream> OwnedPayload;
  TStream& Payload;
  const TPrintLimits Limits;
  const std::shared_ptr<TExtractTally> Tally;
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
  // Archive bytes of the entries extracted so far.
  uint64_t CompressedCounted = 0;
  std::string Folder;
  // The resources written (files and folders, in the order made).
  bool ResourcesDone = false;
  std::vector<std::string> Resources;
};

}  // namespace zelvio
