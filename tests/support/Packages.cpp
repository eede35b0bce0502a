/*
 * Builds test input byte by byte: ZIP archives in memory, payloads with little-endian length
 * fields, and the frames around them. Package and Group lay out payloads with Le32; the JobFrame
 * and GroupFrame overloads put a signature in front and ten bytes behind, two plus an eight-byte
 * identifier. TTempSandbox redirects TMPDIR and lists what lies under its folder.
 */
#include "support/Packages.h"

#include <nlohmann/json.hpp>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/KorUtils.h"

namespace zelvio::test {

std::string MakeZip(const std::vector<TZipEntry>& Entries) {
  zip_error_t Err;
  zip_error_init(&Err);
  zip_source_t* Target = zip_source_buffer_create(nullptr, 0, 0, &Err);
  zip_t* Archive = zip_open_from_source(Target, ZIP_TRUNCATE, &Err);
  if (Archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  // zip_close gives up the archive's reference to Target; this extra one keeps the buffer alive so
  // that it can be read afterwards.
  zip_source_keep(Target);
  for (const auto& Entry : Entries) {
    // libzip does not copy the bytes here and reads them only in zip_close, so Entries must stay
    // unchanged until then.
    zip_source_t* Source = zip_source_buffer(Archive, Entry.Bytes.data(), Entry.Bytes.size(), 0);
    const zip_int64_t Index = zip_file_add(Archive, Entry.Name.c_str(), Source, ZIP_FL_ENC_UTF_8);
    if (Index < 0)
      throw std::runtime_error("zip_file_add failed: " + std::string(zip_strerror(Archive)));
    if (Entry.Stored)
      zip_set_file_compression(Archive, static_cast<zip_uint64_t>(Index), ZIP_CM_STORE, 0);
  }
  if (zip_close(Archive) != 0) throw std::runtime_error("zip_close failed");
  zip_stat_t St;
  zip_source_stat(Target, &St);
  std::string Bytes(St.size, '\0');
  zip_source_open(Target);
  zip_source_read(Target, Bytes.data(), Bytes.size());
  zip_source_close(Target);
  zip_source_free(Target);
  zip_error_fini(&Err);
  return Bytes;
}

std::string Le32(int32_t Value) {
  // As unsigned, negative values shift predictably: 258 gives 02 01 00 00 and -1 gives four FF
  // bytes.
  const auto U = static_cast<uint32_t>(Value);
  return {static_cast<char>(U & 0xFF), static_cast<char>(U >> 8 & 0xFF),
          static_cast<char>(U >> 16 & 0xFF), static_cast<char>(U >> 24 & 0xFF)};
}

std::string Package(const std::string& Data, const std::string& Description) {
  // The length covers Data alone; the description runs to the end. "abc" with "{}" gives 03 00 00
  // 00, then abc{}.
  return Le32(static_cast<int32_t>(Data.size())) + Data + Description;
}

std::string Group(int32_t Count, const std::string& JobsArea, const std::string& Metadata) {
  return Le32(Count) + Le32(static_cast<int32_t>(JobsArea.size())) + JobsArea + Metadata;
}

std::string JobFrame(const std::string& Payload) {
  return std::string("cpj\x02", 4) + Payload + "xx" + "req-0001";
}
std::string GroupFrame(const std::string& Payload) {
  return std::string("cpjg\x02", 5) + Payload + "xx" + "req-0002";
}

// Root is declared before Tmp, so the folder exists before TMPDIR names it and outlasts the
// changed variable.
TTempSandbox::TTempSandbox() : Tmp("TMPDIR", Root.Path().c_str()) {}

std::string TTempSandbox::Private() const { return TempFolder(); }

std::vector<std::string> TTempSandbox::Everything() const {
  std::vector<std::string> Found;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root.Path()))
    Found.push_back(std::filesystem::relative(E.path(), Root.Path()).string());
  std::sort(Found.begin(), Found.end());
  return Found;
}

namespace {
std::string Id8(const std::string& Id) {
  std::string Out = Id;
  Out.resize(8, ' ');
  return Out;
}
}  // namespace

std::string JobFrame(const std::string& Payload, const std::string& Id) {
  return std::string("cpj\x02", 4) + Payload + std::string(2, '\0') + Id8(Id);
}

std::string GroupFrame(const std::vector<std::string>& Payloads, const std::string& Id,
                       const std::string& Metadata) {
  std::string Jobs;
  nlohmann::json Places = nlohmann::json::array();
  for (const auto& P : Payloads) {
    // Offsets count from the start of the jobs area and endIndex is inclusive: payloads of 10 and
    // 5 bytes get 0 to 9 and 10 to 14. A payload therefore needs at least one byte.
    Places.push_back({{"startIndex", Jobs.size()}, {"endIndex", Jobs.size() + P.size() - 1}});
    Jobs += P;
  }
  return std::string("cpjg\x02", 5) +
         Group(static_cast<int32_t>(Payloads.size()), Jobs,
               Metadata.empty() ? Places.dump() : Metadata) +
         std::string(2, '\0') + Id8(Id);
}

}  // namespace zelvio::test
