#pragma once
// A client print job group: a count C, the length J of the jobs area, the
// jobs' packages in that area, and JSON metadata that places each job.
// GetJob builds the package parser of one job on a window over its bytes.
// Budgets: the metadata's size and the number of jobs are checked while
// parsing; the files of all jobs together count against the package's
// entry limit, and their extraction against one package's limits.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Stream.h"
#include "printjobs/ClientJobParser.h"
#include "printjobs/ClientPrintJobParser.h"

namespace zelvio {

// One job's place: its first and last byte (inclusive) in the jobs area.
struct TClientPrintJobInfo {
  int32_t StartIndex = 0;
  int32_t EndIndex = 0;
};

class TClientPrintJobGroupParser : public TClientJobParser {
 public:
  // Payload: the group payload window, borrowed; it must stay readable
  // while jobs are taken from it. Throws std::runtime_error with the
  // group's message.
  explicit TClientPrintJobGroupParser(TStream& Payload, const TPrintLimits& Limits = {});

  int32_t Count() const { return C; }
  const std::vector<TClientPrintJobInfo>& Jobs() const { return JobList; }
  // The parsed package of job Index; throws with the group's or the
  // package's message. The parser reads the group's payload.
  std::unique_ptr<TClientPrintJobParser> GetJob(int32_t Index);

 private:
  TStream& Payload;
  const TPrintLimits Limits;
  const std::shared_ptr<TExtractTally> Tally = std::make_shared<TExtractTally>();
  // Files of the jobs taken so far.
  int64_t FilesListed = 0;
  int32_t C = 0;
  int32_t J = 0;
  std::vector<TClientPrintJobInfo> JobList;
};

}  // namespace zelvio
