// Temporary: the package parsers are being written on their own branch.
#include <stdexcept>

#include "printjobs/ClientPrintJobGroupParser.h"
#include "printjobs/ClientPrintJobParser.h"

namespace zelvio {

struct TClientPrintJobParser::TZip {};

// The throw leaves the caller without an object; TPackageHandler::Parse catches it and keeps its
// text for Start to report.
TClientPrintJobParser::TClientPrintJobParser(TStream& Stream) : Payload(Stream) {
  throw std::runtime_error("Invalid ClientPrintJob: not readable yet");
}
// Payload refers to the stream that OwnedPayload holds, so the class must declare OwnedPayload
// first: members are initialised in declaration order, whatever the order written here.
TClientPrintJobParser::TClientPrintJobParser(std::unique_ptr<TStream> Stream)
    : OwnedPayload(std::move(Stream)), Payload(*OwnedPayload) {
  throw std::runtime_error("Invalid ClientPrintJob: not readable yet");
}
TClientPrintJobParser::~TClientPrintJobParser() = default;
void TClientPrintJobParser::ExtractJobFile(std::string&, const std::string&) {}
TClientPrintJobGroupParser::TClientPrintJobGroupParser(TStream& Stream) : Payload(Stream) {
  throw std::runtime_error("Invalid ClientPrintJobGroup: not readable yet");
}
std::unique_ptr<TClientPrintJobParser> TClientPrintJobGroupParser::GetJob(int32_t) { return nullptr; }

}  // namespace zelvio
