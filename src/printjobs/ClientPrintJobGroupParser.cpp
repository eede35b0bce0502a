#include "printjobs/ClientPrintJobGroupParser.h"

#include <unistd.h>

#include <limits>
#include <stdexcept>

#include "core/JsonMembers.h"
#include "core/KorFileStream.h"
#include "printjobs/PackageText.h"

namespace zelvio {

namespace {

// Lowest byte first: 2C 01 00 00 gives 300. FF FF FF FF gives -1, so callers must expect negative
// values.
int32_t LittleEndian32(const unsigned char* B) {
  return static_cast<int32_t>(static_cast<uint32_t>(B[0]) | static_cast<uint32_t>(B[1]) << 8 |
                              static_cast<uint32_t>(B[2]) << 16 |
                              static_cast<uint32_t>(B[3]) << 24);
}

}  // namespace

TClientPrintJobGroupParser::TClientPrintJobGroupParser(TStream& PayloadStream,
                                                       const TPrintLimits& Budget)
    : Payload(PayloadStream), Limits(Budget) {
  const int64_t P = Payload.Size();
  unsigned char Head[8] = {};
  Payload.Seek(0, TSeekOrigin::soBeginning);
  const bool HaveHead = P >= 8 && Payload.Read(Head, 8) == 8;
  C = LittleEndian32(Head);
  J = LittleEndian32(Head + 4);
  if (!HaveHead || J < 0 || 8 + int64_t{J} > P)
    throw std::runtime_error("Invalid ClientPrintJobGroup: The data indexes are not consistent");

  // The metadata's size before it is read, the number of jobs before
  // their places are: every job has a file at least.
  if (static_cast<uint64_t>(P - 8 - J) > Limits.MaxDescriptionBytes)
    throw std::runtime_error("Invalid ClientPrintJobGroup: The metadata is larger than " +
                             std::to_string(Limits.MaxDescriptionBytes >> 20) +
                             " MiB (setting MaxDescriptionMiB)");
  if (C > Limits.MaxPackageEntries)
    throw std::runtime_error("Invalid ClientPrintJobGroup: The group holds more than " +
                             std::to_string(Limits.MaxPackageEntries) +
                             " jobs (setting MaxPackageEntries)");
  const std::string Prefix = "Invalid ClientPrintJobGroup: JSON data is not valid: ";
  std::string Text(static_cast<size_t>(P - 8 - J), '\0');
  Payload.Seek(8 + int64_t{J}, TSeekOrigin::soBeginning);
  if (!Text.empty() && Payload.Read(Text.data(), Text.size()) != Text.size())
    throw std::runtime_error(Prefix + "Stream read error");
  const nlohmann::json Metadata =
      ParseDescription(Text, Prefix, "the metadata", JsonShape::jsArrayOfObjects);

  if (static_cast<int64_t>(Metadata.size()) != C)
    throw std::runtime_error(
        "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value");
  JobList.reserve(Metadata.size());
  for (const auto& Job : Metadata) {
    if (!Job.contains("startIndex") || !Job.contains("endIndex"))
      throw std::runtime_error("Invalid ClientPrintJobGroup: JSON metadata is not complete");
    // A member of another type, or a number beyond 32 bits, counts as 0.
    JobList.push_back({JsonWholeInt32(Job, "startIndex", 0), JsonWholeInt32(Job, "endIndex", 0)});
  }
}

std::unique_ptr<TClientPrintJobParser> TClientPrintJobGroupParser::GetJob(int32_t Index) {
  if (Index < 0 || Index >= C || static_cast<size_t>(Index) >= JobList.size())
    throw std::runtime_error("ClientPrintJobGroup parsing error: Index overflow");
  // A job's bounds are checked here, for that job only: the handler reports
  // it cancelled and goes on with the next. A job is never read outside the
  // jobs area.
  const TClientPrintJobInfo& Job = JobList[static_cast<size_t>(Index)];
  if (Job.EndIndex < Job.StartIndex)
    throw std::runtime_error(
        "Invalid ClientPrintJobGroup: The job's endIndex is below its startIndex");
  if (Job.StartIndex < 0 || int64_t{Job.EndIndex} >= J ||
      8 + int64_t{Job.EndIndex} + 1 > std::numeric_limits<int32_t>::max())
    throw std::runtime_error(
        "Invalid ClientPrintJobGroup: The job's bounds lie outside the jobs area");
  // Inclusive bounds.
  auto Window = std::make_unique<TKorFileStream>(Payload, 8 + Job.StartIndex, 8 + Job.EndIndex + 1);
  auto Parser = std::make_unique<TClientPrintJobParser>(std::move(Window), Limits, Tally);
  // The files of every job of the group become spooler jobs: together
  // they are bounded like one package's.
  if (FilesListed + static_cast<int64_t>(Parser->Files().size()) > Limits.MaxPackageEntries) {
    if (!Parser->JobFolder().empty()) ::rmdir(Parser->JobFolder().c_str());
    throw std::runtime_error("Invalid ClientPrintJobGroup: The group holds more than " +
                             std::to_string(Limits.MaxPackageEntries) +
                             " files (setting MaxPackageEntries)");
  }
  FilesListed += static_cast<int64_t>(Parser->Files().size());
  return Parser;
}

}  // namespace zelvio
