#include "support/Packages.h"

#include <zip.h>

#include <stdexcept>

namespace zelvio::test {

std::string Le32(int32_t Value) {
  const auto V = static_cast<uint32_t>(Value);
  return {static_cast<char>(V & 0xff), static_cast<char>((V >> 8) & 0xff),
          static_cast<char>((V >> 16) & 0xff), static_cast<char>((V >> 24) & 0xff)};
}

std::string JobPayload(const std::string& Data, const std::string& Description) {
  return Le32(static_cast<int32_t>(Data.size())) + Data + Description;
}

std::string JobFrame(const std::string& Payload, const std::string& Id) {
  std::string Id8 = Id;
  Id8.resize(8, ' ');
  return std::string("cpj\x02", 4) + Payload + std::string(2, '\0') + Id8;
}

std::string GroupFrame(const std::vector<std::string>& Payloads, const std::string& Id,
                       const std::string& Metadata) {
  std::string Jobs;
  nlohmann::json Places = nlohmann::json::array();
  for (const auto& P : Payloads) {
    Places.push_back({{"startIndex", Jobs.size()}, {"endIndex", Jobs.size() + P.size() - 1}});
    Jobs += P;
  }
  std::string Id8 = Id;
  Id8.resize(8, ' ');
  return std::string("cpjg\x02", 5) + Le32(static_cast<int32_t>(Payloads.size())) +
         Le32(static_cast<int32_t>(Jobs.size())) + Jobs +
         (Metadata.empty() ? Places.dump() : Metadata) + std::string(2, '\0') + Id8;
}

std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& Entries) {
  zip_error_t Error;
  zip_error_init(&Error);
  zip_source_t* Target = zip_source_buffer_create(nullptr, 0, 0, &Error);
  if (Target == nullptr) throw std::runtime_error("zip buffer");
  zip_source_keep(Target);
  zip_t* Archive = zip_open_from_source(Target, ZIP_TRUNCATE, &Error);
  if (Archive == nullptr) throw std::runtime_error("zip open");
  for (const auto& [Name, Bytes] : Entries) {
    zip_source_t* Entry = zip_source_buffer(Archive, Bytes.data(), Bytes.size(), 0);
    if (Entry == nullptr || zip_file_add(Archive, Name.c_str(), Entry, ZIP_FL_ENC_RAW) < 0)
      throw std::runtime_error("zip add " + Name);
  }
  if (zip_close(Archive) < 0) throw std::runtime_error("zip close");
  std::string Out;
  zip_source_open(Target);
  zip_source_seek(Target, 0, SEEK_END);
  Out.resize(static_cast<size_t>(zip_source_tell(Target)));
  zip_source_seek(Target, 0, SEEK_SET);
  zip_source_read(Target, Out.data(), Out.size());
  zip_source_close(Target);
  zip_source_free(Target);
  return Out;
}

}  // namespace zelvio::test
