#pragma once
// Print job packages as a page builds them: the binary frame of a job
// ("cpj" 2) or a group ("cpjg" 2) with its 8-byte request identifier, and
// ZIP archives of job files (written with libzip).
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace zelvio::test {

// Little-endian 32-bit number.
std::string Le32(int32_t Value);
// The payload of one job: N, the file data, the printer description.
std::string JobPayload(const std::string& Data, const std::string& Description);
// A whole job frame; Id is padded or cut to 8 bytes.
std::string JobFrame(const std::string& Payload, const std::string& Id);
// A whole group frame of job payloads; Metadata (when not empty) replaces
// the computed placement JSON.
std::string GroupFrame(const std::vector<std::string>& Payloads, const std::string& Id,
                       const std::string& Metadata = {});
// A ZIP archive of (entry name, bytes), in this order, stored as given.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& Entries);

}  // namespace zelvio::test
