#pragma once
// The metadata trailer of the job files that carry print options (".wpdf",
// ".wdoc", ".wxls"): the document's own bytes, then a JSON object in UTF-8,
// then the JSON text's length M as a 32-bit signed little-endian number in
// the last 4 bytes.
//
// Threads: any (the print thread reads the job files).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "printjobs/ClientPrintPrinterParser.h"

namespace zelvio {

class TMetadataTrailer {
 public:
  // Reads the trailer of FileName. Every failure raises std::runtime_error
  // whose text is ErrorPrefix ("Invalid WPDF file: ", ...) followed by the
  // reason: "Invalid metadata" when M is below 2 or beyond the file, else
  // the JSON parser's message, or that the JSON is not an object or nests
  // too deep.
  TMetadataTrailer(const std::string& FileName, std::string ErrorPrefix);
  // The same for a whole job file already in memory.
  static TMetadataTrailer FromBytes(std::string_view Bytes, std::string ErrorPrefix);

  // The length of the document before the trailer.
  uint64_t DocumentLength() const { return Length; }
  const nlohmann::json& Options() const { return Json; }

  // Typed members: absent or of another JSON type gives Default.
  bool Bool(const char* Key, bool Default = false) const;
  // A whole number (2.0 is 2; JsonWholeInt32): Default otherwise.
  int32_t Int(const char* Key, int32_t Default = 0) const;
  double Float(const char* Key, double Default = 0) const;
  std::string String(const char* Key, const std::string& Default = {}) const;

  // The clear document password: the "password" member decrypted through
  // Decrypt when the member is not empty and Decrypt is set; nullopt
  // otherwise. A failing decryption raises with the error prefix.
  std::optional<std::string> Password(const TOnDecryptionRequestEvent& Decrypt) const;

 private:
  TMetadataTrailer() = default;
  // The length M from the last 4 bytes of a file of Size bytes; fails with
  // "Invalid metadata" unless 2 <= M <= Size - 4.
  int32_t TrailerLength(const unsigned char Tail[4], int64_t Size) const;
  void Parse(const std::string& Text);
  [[noreturn]] void Fail(const std::string& Reason) const;

  std::string Prefix;
  uint64_t Length = 0;
  nlohmann::json Json;
};

}  // namespace zelvio
