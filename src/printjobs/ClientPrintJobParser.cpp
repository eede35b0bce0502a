#include "printjobs/ClientPrintJobParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/KorFileStream.h"
#include "core/KorUtils.h"
#include "core/UniqueFd.h"
#include "printjobs/FileBase.h"
#include "printjobs/PackageText.h"
#include "printjobs/ZipReader.h"

namespace zelvio {

namespace {

constexpr char ZipSignature[4] = {'P', 'K', '\x03', '\x04'};
constexpr char CopiesPrefix[4] = {'P', 'C', 'C', '='};
// Job files are copied and extracted in blocks of this size, so that memory
// stays bounded whatever the size of the file.
constexpr size_t BlockSize = 64 * 1024;
// A copy count longer than this cannot be a 32-bit integer; collecting stops
// there so that a page cannot make the error text as long as its data.
constexpr size_t MaxCountDigits = 32;
// How many taken names a new job file or folder skips before giving up.
constexpr int MaxNameAttempts = 1000;

std::string Errno(int Err) { return std::strerror(Err); }

std::string Mebibytes(uint64_t Bytes) { return std::to_string(Bytes >> 20) + " MiB"; }

uint64_t SaturatingAdd(uint64_t A, uint64_t B) {
  return B > std::numeric_limits<uint64_t>::max() - A ? std::numeric_limits<uint64_t>::max()
                                                      : A + B;
}

void WriteAll(int Fd, const char* Bytes, size_t Count, const std::string& Path) {
  while (Count > 0) {
    const ssize_t N = ::write(Fd, Bytes, Count);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && (errno == ENOSPC || errno == EDQUOT))
      throw std::runtime_error("The disk of the temporary folder is full: the job file \"" + Path +
                               "\" could not be written");
    if (N < 0)
      throw std::runtime_error("Unable to write the job file \"" + Path + "\": " + Errno(errno));
    Bytes += N;
    Count -= static_cast<size_t>(N);
  }
}

}  // namespace

// Where the data section's bytes are, read without moving anybody's position:
// for a file (the connection's message buffer) an own duplicate of its
// descriptor read with pread, so that the section stays readable after the
// file's name is deleted and after the payload's stream is gone; for bytes in
// memory a pointer into them (the payload must stay alive); for any other
// stream the data section window itself.
struct TClientPrintJobParser::TSection {
  TUniqueFd Fd;
  const char* Bytes = nullptr;
  TStream* Stream = nullptr;
  int64_t Offset = 0;  // of the section in the file or the bytes
  int64_t Length = 0;

  TSection() = default;
  TSection(const TSection&) = delete;
  TSection& operator=(const TSection&) = delete;

  // Reads up to Count bytes at Pos (relative to the section); returns the
  // bytes read, 0 at the end. Throws when the file cannot be read.
  size_t ReadAt(int64_t Pos, void* Buffer, size_t Count) {
    if (Pos < 0 || Pos >= Length) return 0;
    Count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(Count), Length - Pos));
    if (Fd) {
      size_t Done = 0;
      while (Done < Count) {
        const ssize_t N = ::pread(Fd.Get(), static_cast<char*>(Buffer) + Done, Count - Done,
                                  static_cast<off_t>(Offset + Pos + static_cast<int64_t>(Done)));
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) throw std::runtime_error("Stream read error: " + Errno(errno));
        if (N == 0) break;
        Done += static_cast<size_t>(N);
      }
      return Done;
    }
    if (Bytes != nullptr) {
      std::memcpy(Buffer, Bytes + Offset + Pos, Count);
      return Count;
    }
    Stream->Seek(Pos, TSeekOrigin::soBeginning);
    return Stream->Read(Buffer, Count);
  }
};

// The opened archive, read through the section (never copied whole into
// memory), and the entries the listing found.
struct TClientPrintJobParser::TZip {
  struct TEntry {
    std::string Name;
    uint64_t Index = 0;
    uint64_t Compressed = 0;  // its bytes in the archive
    bool Extracted = false;
  };
  // An entry in a folder: its path's parts (none empty, "." or "..").
  struct TResource {
    std::vector<std::string> Parts;
    uint64_t Index = 0;
    uint64_t Compressed = 0;
  };

  // Opens the archive; throws the reader's error text.
  explicit TZip(TSection& Section)
      : Reader([&Section](int64_t Pos, void* Buffer,
                          size_t Count) { return Section.ReadAt(Pos, Buffer, Count); },
               Section.Length) {}

  TZipReader Reader;
  std::vector<TEntry> Entries;
  std::vector<TResource> Resources;

  // Records entry I, Name, as a resource when it is a file in a folder
  // with a plain path (no backslash, no empty, "." or ".." part); others
  // are left out.
  void AddResource(const std::string& Name, uint64_t I, int64_t SectionLength) {
    if (Name.find('\\') != std::string::npos || Name.front() == '/' || Name.back() == '/') return;
    TResource R;
    size_t Start = 0;
    for (;;) {
      const size_t Slash = Name.find('/', Start);
      std::string Part = Name.substr(Start, Slash == std::string::npos ? Slash : Slash - Start);
      if (Part.empty() || Part == "." || Part == "..") return;
      R.Parts.push_back(std::move(Part));
      if (Slash == std::string::npos) break;
      Start = Slash + 1;
    }
    if (R.Parts.size() > 16) return;
    R.Compressed =
        std::min<uint64_t>(Reader.Stated(I).Compressed, static_cast<uint64_t>(SectionLength));
    R.Index = I;
    Resources.push_back(std::move(R));
  }
};

TClientPrintJobParser::TClientPrintJobParser(TStream& PayloadStream, const TPrintLimits& Budget,
                                             std::shared_ptr<TExtractTally> Shared)
    : Payload(PayloadStream),
      Limits(Budget),
      Tally(Shared ? std::move(Shared) : std::make_shared<TExtractTally>()) {
  Parse();
}

TClientPrintJobParser::TClientPrintJobParser(std::unique_ptr<TStream> PayloadStream,
                                             const TPrintLimits& Budget,
                                             std::shared_ptr<TExtractTally> Shared)
    : OwnedPayload(std::move(PayloadStream)),
      Payload(*OwnedPayload),
      Limits(Budget),
      Tally(Shared ? std::move(Shared) : std::make_shared<TExtractTally>()) {
  Parse();
}

TClientPrintJobParser::~TClientPrintJobParser() {
  // Resources last made first: files, then their folders.
  for (auto It = Resources.rbegin(); It != Resources.rend(); ++It)
    if (::unlink(It->c_str()) != 0) ::rmdir(It->c_str());
  if (!Resources.empty()) ::rmdir(Folder.c_str());
}

void TClientPrintJobParser::Parse() {
  const int64_t P = Payload.Size();
  unsigned char Head[4] = {};
  Payload.Seek(0, TSeekOrigin::soBeginning);
  const bool HaveLength = P >= 4 && Payload.Read(Head, 4) == 4;
  N = static_cast<int32_t>(static_cast<uint32_t>(Head[0]) | static_cast<uint32_t>(Head[1]) << 8 |
                           static_cast<uint32_t>(Head[2]) << 16 |
                           static_cast<uint32_t>(Head[3]) << 24);
  if (!HaveLength || N < 0 || int64_t{N} + 4 > P ||
      int64_t{N} + 4 > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("Invalid ClientPrintJob: The data indexes are not consistent");

  // The printer description is checked before the file data, and its size
  // before it is read.
  if (static_cast<uint64_t>(P - 4 - N) > Limits.MaxDescriptionBytes)
    throw std::runtime_error("Invalid ClientPrintJob: The printer description is larger than " +
                             Mebibytes(Limits.MaxDescriptionBytes) +
                             " (setting MaxDescriptionMiB)");
  std::string Text(static_cast<size_t>(P - 4 - N), '\0');
  Payload.Seek(4 + int64_t{N}, TSeekOrigin::soBeginning);
  if (!Text.empty() && Payload.Read(Text.data(), Text.size()) != Text.size())
    throw std::runtime_error("Invalid ClientPrintJob: JSON data is invalid: Stream read error");
  Description = ParseDescription(Text, "Invalid ClientPrintJob: JSON data is invalid: ",
                                 "the printer description", JsonShape::jsObject);
  Target = CreatePrinterTarget(Description);
  Target->Limits = Limits;

  DataSection = std::make_unique<TKorFileStream>(Payload, 4, 4 + N);
  Section = std::make_unique<TSection>();
  LocateSection();

  char First[4] = {};
  const bool IsZip =
      N >= 4 && Section->ReadAt(0, First, 4) == 4 && std::memcmp(First, ZipSignature, 4) == 0;
  if (IsZip) {
    Type = ftZIP;
    ListZip();
  } else {
    Type = ftRaw;
    ListRaw();
  }
}

void TClientPrintJobParser::LocateSection() {
  // Down through the windows to the stream that holds the bytes, adding up
  // the windows' starts (a job of a group is a window over a window).
  int64_t Offset = 4;
  TStream* Root = &Payload;
  while (auto* Window = dynamic_cast<TKorFileStream*>(Root)) {
    if (Window->WindowStart() != 0 || Window->WindowEnd() != 0) Offset += Window->WindowStart();
    Root = &Window->Underlying();
  }
  auto& S = *Section;
  S.Length = N;
  if (auto* File = dynamic_cast<TFileStream*>(Root)) {
    S.Fd.Reset(::fcntl(File->Handle(), F_DUPFD_CLOEXEC, 0));
    if (!S.Fd) throw std::runtime_error("Unable to read the print job: " + Errno(errno));
    S.Offset = Offset;
  } else if (auto* Memory = dynamic_cast<TMemoryStream*>(Root)) {
    S.Bytes = Memory->Bytes().data();
    S.Offset = Offset;
  } else {
    S.Stream = DataSection.get();
    S.Offset = 0;
    return;
  }
  // Never past the end of what holds the bytes.
  const int64_t Available = std::max<int64_t>(0, Root->Size() - S.Offset);
  S.Length = std::min<int64_t>(S.Length, Available);
}

void TClientPrintJobParser::ListRaw() {
  int32_t Copies = 1;
  char Head[4] = {};
  if (Section->ReadAt(0, Head, 4) == 4 && std::memcmp(Head, CopiesPrefix, 4) == 0) {
    // The count runs to the first "|", the first byte that is not a digit,
    // or the end of the section.
    std::string Count;
    int64_t Pos = 4;
    char Block[4];
    bool Ended = false;
    while (!Ended) {
      const size_t Got = Section->ReadAt(Pos, Block, sizeof Block);
      if (Got == 0) break;
      for (size_t I = 0; I < Got && !Ended; ++I) {
        const char C = Block[I];
        if (C >= '0' && C <= '9' && Count.size() < MaxCountDigits) {
          Count += C;
          ++Pos;
        } else {
          Ended = true;
          if (C == '|') ++Pos;
        }
      }
    }
    Copies = StrToInt(Count);
    CheckCopies(Copies);
    // The prefix is an instruction to the service, not data for the printer:
    // the job file starts after it.
    RawStart = Pos;
  }
  FileList.push_back({"raw", Copies});
}

void TClientPrintJobParser::ListZip() {
  Folder = MakeJobFolder();
  try {
    try {
      Zip = std::make_unique<TZip>(*Section);
    } catch (const std::runtime_error& E) {
      throw std::runtime_error(
          std::string("Invalid ClientPrintJob: The PrintFileGroup is corrupt: ") + E.what());
    }
    const int64_t Count = Zip->Reader.Count();
    // Every file becomes a spooler job: far fewer than the spooler's own
    // limit, refused before any entry is looked at.
    if (Count > Limits.MaxPackageEntries)
      throw std::runtime_error("Invalid ClientPrintJob: The package holds more than " +
                               std::to_string(Limits.MaxPackageEntries) +
                               " files (setting MaxPackageEntries)");
    // What the files say they will take, against the extraction limits
    // (checked again on the bytes really written).
    uint64_t Declared = 0, DeclaredCompressed = 0;
    for (int64_t I = 0; I < Count; ++I) {
      const char* Raw = Zip->Reader.Name(static_cast<uint64_t>(I));
      if (Raw == nullptr) continue;
      const std::string Name = Raw;
      // Only entries at the archive's top level are files of the job; a
      // folder entry ends with "/" and so is not one either. Files in
      // folders are resources an HTML file may use.
      if (Name.find_first_of("/\\") != std::string::npos) {
        Zip->AddResource(Name, static_cast<uint64_t>(I), Section->Length);
        continue;
      }
      // Fields are split and joined at commas only, so the name comes back
      // exactly as it was and its entry is always found.
      const auto Fields = SplitFields(Name);
      if (Fields.size() < 3)
        throw std::runtime_error("Invalid ClientPrintJob: Invalid file name in ZIP file");
      const int32_t Copies = StrToInt(Fields[1]);
      CheckCopies(Copies);
      const auto [Size, Stated] = Zip->Reader.Stated(static_cast<uint64_t>(I));
      uint64_t Compressed = Stated;
      // No entry's bytes lie outside the archive, whatever it says.
      Compressed = std::min<uint64_t>(Compressed, static_cast<uint64_t>(Section->Length));
      Declared = SaturatingAdd(Declared, Size);
      DeclaredCompressed += Compressed;
      FileList.push_back({Name, Copies});
      Zip->Entries.push_back({Name, static_cast<uint64_t>(I), Compressed, false});
    }
    // A package whose entries are all skipped would print nothing and
    // never end.
    if (FileList.empty())
      throw std::runtime_error("Invalid ClientPrintJob: The PrintFileGroup holds no file to print");
    CheckExtraction(SaturatingAdd(Tally->Expanded, Declared),
                    Tally->Compressed + std::min<uint64_t>(DeclaredCompressed,
                                                           static_cast<uint64_t>(Section->Length)));
    // Print order: the first field, as an integer. A single file is never
    // compared and so never refused for it.
    if (FileList.size() > 1) {
      std::vector<std::pair<int32_t, TJobFileInfo>> Keyed;
      Keyed.reserve(FileList.size());
      for (auto& File : FileList) {
        int32_t Position = 0;
        try {
          Position = StrToInt(SplitFields(File.Name)[0]);
        } catch (const std::runtime_error& E) {
          throw std::runtime_error(
              std::string("Invalid ClientPrintJob: The PrintFileGroup has an invalid format: ") +
              E.what());
        }
        Keyed.emplace_back(Position, std::move(File));
      }
      std::stable_sort(Keyed.begin(), Keyed.end(),
                       [](const auto& A, const auto& B) { return A.first < B.first; });
      FileList.clear();
      for (auto& Entry : Keyed) FileList.push_back(std::move(Entry.second));
    }
  } catch (...) {
    // Nobody else knows the folder of a package that failed: it is empty.
    ::rmdir(Folder.c_str());
    throw;
  }
}

void TClientPrintJobParser::CheckCopies(int32_t Copies) const {
  if (Copies > Limits.MaxCopies)
    throw std::runtime_error("Invalid ClientPrintJob: " + std::to_string(Copies) +
                             " copies asked; at most " + std::to_string(Limits.MaxCopies) +
                             " are allowed (setting MaxCopies)");
}

void TClientPrintJobParser::CheckExtraction(uint64_t Expanded, uint64_t Compressed) const {
  if (Expanded > Limits.MaxExtractedBytes)
    throw std::runtime_error("Invalid ClientPrintJob: The package's files are larger than " +
                             Mebibytes(Limits.MaxExtractedBytes) + " (setting MaxExtractedMiB)");
  const uint64_t Ratio = static_cast<uint64_t>(std::max(1, Limits.MaxCompressionRatio));
  if (Expanded > Limits.RatioFreeBytes && Expanded / Ratio > std::max<uint64_t>(Compressed, 1))
    throw std::runtime_error("Invalid ClientPrintJob: The package's files expand more than " +
                             std::to_string(Ratio) +
                             " times their compressed size (setting MaxCompressionRatio)");
}

std::string TClientPrintJobParser::MakeJobFolder() {
  const std::string Temp = TempFolder();
  for (int Attempt = 0; Attempt < MaxNameAttempts; ++Attempt) {
    const std::string Path = Temp + GetUniqueTempName("pfg");
    if (::mkdir(Path.c_str(), 0700) == 0) return Path;
    if (errno != EEXIST)
      throw std::runtime_error("Unable to create directory \"" + Path + "\": " + Errno(errno));
  }
  throw std::runtime_error("Unable to create a job folder in \"" + Temp + "\"");
}

void TClientPrintJobParser::ExtractJobFile(std::string& Path, const std::string& Name) {
  if (Type == ftRaw) return ExtractRaw(Path);
  // An HTML file finds what it uses beside it.
  if (FileKindOfName(Name).UsesResources) ExtractResources();
  ExtractEntry(Path, Name);
}

void TClientPrintJobParser::ExtractResources() {
  if (ResourcesDone || !Zip) return;
  ResourcesDone = true;
  if (::mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Unable to create directory \"" + Folder + "\": " + Errno(errno));
  for (const TZip::TResource& R : Zip->Resources) {
    // Each folder opened without following a link, made when missing; the
    // file made inside the last one: never a link followed, never a file
    // replaced, never outside the job folder.
    TUniqueFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string Path = Folder;
    for (size_t I = 0; I + 1 < R.Parts.size() && Dir.Valid(); ++I) {
      Path += "/" + R.Parts[I];
      if (::mkdirat(Dir.Get(), R.Parts[I].c_str(), 0700) == 0) Resources.push_back(Path);
      TUniqueFd Sub(
          ::openat(Dir.Get(), R.Parts[I].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      std::swap(Dir, Sub);
    }
    if (!Dir)
      throw std::runtime_error("Invalid ClientPrintJob: Invalid folder in ZIP file: \"" + Path +
                               "\"");
    Path += "/" + R.Parts.back();
    TUniqueFd Out(::openat(Dir.Get(), R.Parts.back().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Two entries of one name: the first one stays.
    if (!Out && errno == EEXIST) continue;
    if (!Out) throw std::runtime_error("Unable to create file \"" + Path + "\": " + Errno(errno));
    Resources.push_back(Path);
    CopyEntry(R.Index, R.Compressed, Out.Get(), Path);
  }
}

void TClientPrintJobParser::ExtractRaw(std::string& Path) {
  const std::string Temp = TempFolder();
  int Fd = -1;
  for (int Attempt = 0; Attempt < MaxNameAttempts && Fd < 0; ++Attempt) {
    Path = Temp + GetUniqueTempName("tmpfile");
    Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0 && errno != EEXIST)
      throw std::runtime_error("Unable to create file \"" + Path + "\": " + Errno(errno));
  }
  if (Fd < 0) throw std::runtime_error("Unable to create a job file in \"" + Temp + "\"");
  const TUniqueFd File(Fd);
  try {
    std::vector<char> Block(BlockSize);
    int64_t Pos = RawStart;
    while (Pos < Section->Length) {
      const size_t Got = Section->ReadAt(Pos, Block.data(), Block.size());
      // The message's file is shorter than its window: never a short job file.
      if (Got == 0) throw std::runtime_error("Stream read error");
      WriteAll(Fd, Block.data(), Got, Path);
      Pos += static_cast<int64_t>(Got);
    }
  } catch (...) {
    ::unlink(Path.c_str());
    throw;
  }
}

void TClientPrintJobParser::ExtractEntry(std::string& Path, const std::string& Name) {
  // The first entry of that name not yet written (two entries may share a
  // name; the second then finds the first's file and is refused).
  TZip::TEntry* Entry = nullptr;
  for (auto& E : Zip->Entries)
    if (E.Name == Name && (Entry == nullptr || Entry->Extracted)) Entry = &E;
  if (Entry == nullptr)
    throw std::runtime_error("Invalid ClientPrintJob: No file \"" + Name + "\" in the job");
  // Never reached for an entry of the listing (fewer than three fields),
  // but the file is created by name inside the folder, so say it here.
  if (Name.empty() || Name == "." || Name == ".." || Name.find_first_of("/\\") != std::string::npos)
    throw std::runtime_error("Invalid ClientPrintJob: Invalid file name in ZIP file");

  // The folder may have been removed since the listing; it is made again
  // with the same rights. It is opened without following a link, and the
  // file is made inside it relative to that descriptor: a new regular file,
  // never a link followed, never a file replaced.
  if (::mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Unable to create directory \"" + Folder + "\": " + Errno(errno));
  TUniqueFd Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!Dir)
    throw std::runtime_error("Unable to open directory \"" + Folder + "\": " + Errno(errno));
  Path = Folder + "/" + Name;
  TUniqueFd Out(::openat(Dir.Get(), Name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!Out) {
    if (errno == EEXIST)
      throw std::runtime_error("Invalid ClientPrintJob: The file \"" + Name +
                               "\" already exists in the job folder");
    throw std::runtime_error("Unable to create file \"" + Path + "\": " + Errno(errno));
  }
  Entry->Extracted = true;

  try {
    CopyEntry(Entry->Index, Entry->Compressed, Out.Get(), Path);
  } catch (...) {
    ::unlinkat(Dir.Get(), Name.c_str(), 0);
    throw;
  }
}

void TClientPrintJobParser::CopyEntry(uint64_t Index, uint64_t EntryCompressed, int Fd,
                                      const std::string& Path) {
  const std::string Corrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
  std::optional<TZipReader::TEntry> File;
  try {
    File.emplace(Zip->Reader.Open(Index));
  } catch (const std::runtime_error& E) {
    throw std::runtime_error(Corrupt + E.what());
  }
  // Streamed in blocks: memory stays bounded whatever the entry's size,
  // and the limits are checked before each block goes to disk. What was
  // written counts, also when the file is refused later. The entries of
  // a package never count for more compressed bytes than it holds.
  const uint64_t Room =
      static_cast<uint64_t>(Section->Length) -
      std::min<uint64_t>(static_cast<uint64_t>(Section->Length), CompressedCounted);
  const uint64_t Compressed = std::min(EntryCompressed, Room);
  CompressedCounted += Compressed;
  Tally->Compressed += Compressed;
  std::vector<char> Block(BlockSize);
  for (;;) {
    size_t Got = 0;
    try {
      Got = File->Read(Block.data(), Block.size());
    } catch (const std::runtime_error& E) {
      throw std::runtime_error(Corrupt + E.what());
    }
    if (Got == 0) break;
    CheckExtraction(Tally->Expanded + Got, Tally->Compressed);
    Tally->Expanded += Got;
    WriteAll(Fd, Block.data(), Got, Path);
  }
}

}  // namespace zelvio
