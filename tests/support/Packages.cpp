/*
 * Builds, wholly in memory, the byte strings that tests feed in as print jobs. MakeZip and
 * MakeRunZip produce archives, Package puts a length in front of such data and a description
 * behind it, and Group joins several payloads under a count and a size. JobFrame and GroupFrame
 * then wrap a payload in a signature, two filler bytes and an eight-byte identifier. Apart from
 * TTempSandbox, which changes the process environment while it lives, the functions share no
 * state.
 */
#include "support/Packages.h"

#include <nlohmann/json.hpp>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/KorUtils.h"

namespace zelvio::test {

std::string MakeZip(const std::vector<TZipEntry>& Entries) {
  zip_error_t Err;
  zip_error_init(&Err);
  zip_source_t* Target = zip_source_buffer_create(nullptr, 0, 0, &Err);
  zip_t* Archive = zip_open_from_source(Target, ZIP_TRUNCATE, &Err);
  if (Archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  // zip_close releases the archive's reference to Target; this extra one keeps the finished bytes
  // readable until zip_source_free below.
  zip_source_keep(Target);
  for (const auto& Entry : Entries) {
    // The last argument 0 leaves the bytes owned by Entries: libzip reads them only in zip_close,
    // so they must stay unchanged until then.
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

namespace {

// A libzip source that makes a run's bytes as they are read.
struct TRunSource {
  // Keeps a reference, not a copy, so the TZipRun must outlive this object.
  explicit TRunSource(const TZipRun& R) : Run(R) { zip_error_init(&Error); }
  ~TRunSource() { zip_error_fini(&Error); }
  const TZipRun& Run;
  uint64_t Position = 0;
  zip_error_t Error;
  uint64_t Size() const { return Run.Prefix.size() + Run.Count; }

  static zip_int64_t Callback(void* State, void* Data, zip_uint64_t Length, zip_source_cmd_t Cmd) {
    auto& Self = *static_cast<TRunSource*>(State);
    switch (Cmd) {
      case ZIP_SOURCE_OPEN:
        // Each open starts again from the first byte, so libzip can read the source more than
        // once.
        Self.Position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Clamped to what is left, and 0 at the end tells libzip the data is over. With a Prefix
        // of 3 bytes and Count 5, reads of 6 return 6, then 2, then 0.
        const uint64_t N = std::min<uint64_t>(Length, Self.Size() - Self.Position);
        auto* Out = static_cast<char*>(Data);
        for (uint64_t I = 0; I < N; ++I) {
          const uint64_t At = Self.Position + I;
          Out[I] = At < Self.Run.Prefix.size() ? Self.Run.Prefix[At] : Self.Run.Byte;
        }
        Self.Position += N;
        return static_cast<zip_int64_t>(N);
      }
      case ZIP_SOURCE_CLOSE:
      // Nothing is deleted here, because MakeRunZip owns the state.
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* St = static_cast<zip_stat_t*>(Data);
        zip_stat_init(St);
        St->size = Self.Size();
        St->mtime = 0;
        St->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&Self.Error, Data, Length);
      case ZIP_SOURCE_SUPPORTS:
        // Seeking is not offered, so libzip reads the run strictly forwards; the -1 ends the
        // argument list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&Self.Error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

std::string MakeRunZip(const std::vector<TZipRun>& Entries) {
  zip_error_t Err;
  zip_error_init(&Err);
  zip_source_t* Target = zip_source_buffer_create(nullptr, 0, 0, &Err);
  zip_t* Archive = zip_open_from_source(Target, ZIP_TRUNCATE, &Err);
  if (Archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  zip_source_keep(Target);
  // libzip holds raw pointers to these states until zip_close. Separate allocations keep the
  // addresses fixed while the vector grows.
  std::vector<std::unique_ptr<TRunSource>> States;
  for (const auto& Entry : Entries) {
    States.push_back(std::make_unique<TRunSource>(Entry));
    zip_source_t* Source = zip_source_function(Archive, &TRunSource::Callback, States.back().get());
    const zip_int64_t Index = zip_file_add(Archive, Entry.Name.c_str(), Source, ZIP_FL_ENC_UTF_8);
    if (Index < 0)
      throw std::runtime_error("zip_file_add failed: " + std::string(zip_strerror(Archive)));
    // The fastest deflate: the tests want the ratio, not the last byte.
    zip_set_file_compression(Archive, static_cast<zip_uint64_t>(Index), ZIP_CM_DEFLATE, 1);
  }
  // The runs are generated and compressed here, through Callback, not when the entries are added.
  if (zip_close(Archive) != 0)
    throw std::runtime_error("zip_close failed: " + std::string(zip_strerror(Archive)));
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

// Lowest byte first: 258 gives 02 01 00 00, and -1 gives four FF bytes.
std::string Le32(int32_t Value) {
  const auto U = static_cast<uint32_t>(Value);
  return {static_cast<char>(U & 0xFF), static_cast<char>(U >> 8 & 0xFF),
          static_cast<char>(U >> 16 & 0xFF), static_cast<char>(U >> 24 & 0xFF)};
}

// The length covers Data alone; Description has no length of its own and runs to the end of the
// payload.
std::string Package(const std::string& Data, const std::string& Description) {
  return Le32(static_cast<int32_t>(Data.size())) + Data + Description;
}

// Count is written as given and not compared with JobsArea, so a test can build a group whose
// count disagrees with its contents.
std::string Group(int32_t Count, const std::string& JobsArea, const std::string& Metadata) {
  return Le32(Count) + Le32(static_cast<int32_t>(JobsArea.size())) + JobsArea + Metadata;
}

std::string JobFrame(const std::string& Payload) {
  return std::string("cpj\x02", 4) + Payload + "xx" + "req-0001";
}
std::string GroupFrame(const std::string& Payload) {
  return std::string("cpjg\x02", 5) + Payload + "xx" + "req-0002";
}

// Root is declared before Tmp, so the folder exists when TMPDIR is set, and the variable is
// restored before the folder is removed.
TTempSandbox::TTempSandbox() : Tmp("TMPDIR", Root.Path().c_str()) {}

std::string TTempSandbox::Private() const { return TempFolder(); }

std::vector<std::string> TTempSandbox::Everything() const {
  std::vector<std::string> Found;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root.Path()))
    Found.push_back(std::filesystem::relative(E.path(), Root.Path()).string());
  // Directory iteration has no guaranteed order; sorting lets tests compare whole lists.
  std::sort(Found.begin(), Found.end());
  return Found;
}

namespace {
std::string Id8(const std::string& Id) {
  // "ab" gets six trailing spaces, while "request-123" becomes "request-".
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
    // endIndex is inclusive and counts from the start of the jobs area: payloads of 10 and 5 bytes
    // give 0 to 9 and 10 to 14. Payloads must therefore not be empty. The offsets are taken before
    // the payload is appended.
    Places.push_back({{"startIndex", Jobs.size()}, {"endIndex", Jobs.size() + P.size() - 1}});
    Jobs += P;
  }
  return std::string("cpjg\x02", 5) +
         Group(static_cast<int32_t>(Payloads.size()), Jobs,
               Metadata.empty() ? Places.dump() : Metadata) +
         std::string(2, '\0') + Id8(Id);
}

}  // namespace zelvio::test
