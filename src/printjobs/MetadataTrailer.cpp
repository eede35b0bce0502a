/*
 * Takes a job file apart from its end: the last 4 bytes give M, the M bytes before them are the
 * JSON text, and what is left in front is the document, of which just the length is kept. The file
 * constructor and FromBytes differ in how they fetch the bytes; both then go through TrailerLength
 * and Parse. The getters afterwards work on the parsed object alone, so the file is not opened
 * again.
 */
#include "printjobs/MetadataTrailer.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/JsonMembers.h"
#include "messaging/JsonDepth.h"

namespace zelvio {

void TMetadataTrailer::Fail(const std::string& Reason) const {
  throw std::runtime_error(Prefix + Reason);
}

int32_t TMetadataTrailer::TrailerLength(const unsigned char Tail[4], int64_t Size) const {
  // The bytes 10 01 00 00 (hex) give 0x110 = 272. With the top bit of the last byte set the number
  // turns negative and fails the lower bound below.
  const int32_t M = static_cast<int32_t>(
      static_cast<uint32_t>(Tail[0]) | (static_cast<uint32_t>(Tail[1]) << 8) |
      (static_cast<uint32_t>(Tail[2]) << 16) | (static_cast<uint32_t>(Tail[3]) << 24));
  // The upper bound also keeps the callers' Size - 4 - M from going negative before they cast it
  // to unsigned.
  if (M < 2 || M > Size - 4) Fail("Invalid metadata");
  return M;
}

void TMetadataTrailer::Parse(const std::string& Text) {
  // The parser recurses per level: deep nesting is refused before parsing.
  if (!JsonDepthWithin(Text)) Fail("the metadata nests too deep");
  try {
    Json = nlohmann::json::parse(Text);
  } catch (const nlohmann::json::exception& E) {
    Fail(E.what());
  }
  if (!Json.is_object()) Fail("the metadata is not a JSON object");
}

TMetadataTrailer::TMetadataTrailer(const std::string& FileName, std::string ErrorPrefix)
    : Prefix(std::move(ErrorPrefix)) {
  std::ifstream In(FileName, std::ios::binary | std::ios::ate);
  if (!In) Fail("cannot open the file");
  const std::streamoff Size = In.tellg();
  if (Size < 4) Fail("Invalid metadata");
  unsigned char Tail[4];
  In.seekg(Size - 4);
  if (!In.read(reinterpret_cast<char*>(Tail), 4)) Fail("cannot read the file");
  const int32_t M = TrailerLength(Tail, Size);
  // Also the offset where the JSON starts: 100 bytes with M = 20 give a document of 76 bytes, JSON
  // at 76 to 95 and M at 96.
  Length = static_cast<uint64_t>(Size - 4 - M);
  std::string Text(static_cast<size_t>(M), '\0');
  In.seekg(static_cast<std::streamoff>(Length));
  if (!In.read(Text.data(), M)) Fail("cannot read the file");
  Parse(Text);
}

TMetadataTrailer TMetadataTrailer::FromBytes(std::string_view Bytes, std::string ErrorPrefix) {
  TMetadataTrailer T;
  // Set before the first check, since Fail puts the prefix in front of its reason.
  T.Prefix = std::move(ErrorPrefix);
  const auto Size = static_cast<int64_t>(Bytes.size());
  if (Size < 4) T.Fail("Invalid metadata");
  const int32_t M =
      T.TrailerLength(reinterpret_cast<const unsigned char*>(Bytes.data()) + Size - 4, Size);
  T.Length = static_cast<uint64_t>(Size - 4 - M);
  T.Parse(std::string(Bytes.substr(T.Length, static_cast<size_t>(M))));
  return T;
}

bool TMetadataTrailer::Bool(const char* Key, bool Default) const {
  return JsonBoolMember(Json, Key, Default);
}

int32_t TMetadataTrailer::Int(const char* Key, int32_t Default) const {
  return JsonWholeInt32(Json, Key, Default);
}

double TMetadataTrailer::Float(const char* Key, double Default) const {
  const auto It = Json.find(Key);
  // Whole JSON numbers count too: 2 gives 2.0.
  return It != Json.end() && It->is_number() ? It->get<double>() : Default;
}

std::string TMetadataTrailer::String(const char* Key, const std::string& Default) const {
  return JsonStringMember(Json, Key, Default);
}

std::optional<std::string> TMetadataTrailer::Password(
    const TOnDecryptionRequestEvent& Decrypt) const {
  const std::string Encrypted = String("password");
  if (Encrypted.empty() || !Decrypt) return std::nullopt;
  try {
    return Decrypt(Encrypted);
  } catch (const std::exception& E) {
    throw std::runtime_error(Prefix + E.what());
  }
}

}  // namespace zelvio
