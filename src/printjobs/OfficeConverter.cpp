// The LibreOffice conversion. A document without a password goes to the
// LibreOffice kept running between jobs (TOfficeInstance). One with a
// password goes to a LibreOffice of its own, on a profile of a small pool
// (TOfficeProfile): our Basic macro (data/office/Convert.bas, installed
// with the program), kept in the profile, opens the document hidden and
// read-only with the password (which it reads from a file of the
// conversion's private folder, never from a command line), answers every
// question LibreOffice would ask with "abort", and stores the document as
// PDF with the export filter of its type. LibreOffice exits with 0 even when
// it cannot open a document, so the macro writes the failure into a file,
// and no PDF without such a file means the conversion did not run at all.
//
// Measured on this 2-core machine with LibreOffice 7.4 and a 10-page .docx
// (scripts/bench.sh office): a LibreOffice of its own per document takes
// 0.9 s on a quiet machine and 2 s while other builds run, the kept one
// 0.1 to 0.3 s after a first job of about 2 s that starts it.
#include "printjobs/OfficeConverter.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "core/KorUtils.h"
#include "core/Process.h"
#include "core/Utf8.h"
#include "printjobs/OfficeInstance.h"
#include "printjobs/OfficeProfile.h"

namespace zelvio {

namespace fs = std::filesystem;

namespace {

TOfficeSettings Sound(TOfficeSettings Settings) {
  if (Settings.Timeout.count() <= 0) Settings.Timeout = std::chrono::seconds(120);
  if (Settings.Program.empty()) Settings.Program = "soffice";
  return Settings;
}

// The UTF-16 code units of a UTF-8 text as 4 hex digits each; bytes that
// are not UTF-8 count as Latin-1.
std::string Utf16Hex(const std::string& Text) {
  std::u16string Units;
  for (size_t I = 0; I < Text.size();) {
    const TUtf8Char C = DecodeUtf8(Text, I, TUtf8Mode::Lenient);
    char32_t Cp = C.CodePoint;
    if (Cp >= 0x10000) {
      Cp -= 0x10000;
      Units.push_back(static_cast<char16_t>(0xD800 + (Cp >> 10)));
      Units.push_back(static_cast<char16_t>(0xDC00 + (Cp & 0x3FF)));
    } else {
      Units.push_back(static_cast<char16_t>(Cp));
    }
    I += C.Length;
  }
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (const char16_t U : Units)
    for (int Shift = 12; Shift >= 0; Shift -= 4) Out += Hex[(U >> Shift) & 15];
  return Out;
}

// The document's first Length bytes as "input" in Folder: a hard link when
// the whole file is wanted (no copy), else a copy of that part.
void PlaceInput(const std::string& Document, uint64_t Length, const std::string& Folder) {
  const std::string Input = Folder + "/input";
  std::error_code Ec;
  const uint64_t Size = fs::file_size(Document, Ec);
  if (Ec) throw EOfficeDocument("File not found or can't be opened");
  if (Length >= Size) {
    fs::create_hard_link(Document, Input, Ec);
    if (!Ec) return;
    Length = Size;
  }
  std::ifstream In(Document, std::ios::binary);
  std::ofstream Out(Input, std::ios::binary | std::ios::trunc);
  char Buffer[65536];
  uint64_t Left = Length;
  while (Left > 0 && In) {
    In.read(Buffer, static_cast<std::streamsize>(std::min<uint64_t>(sizeof Buffer, Left)));
    Out.write(Buffer, In.gcount());
    Left -= static_cast<uint64_t>(In.gcount());
  }
  if (Left != 0 || !Out.flush()) throw EOfficeConverter("cannot copy the document for LibreOffice");
}

}  // namespace

TConvertedPdf::~TConvertedPdf() {
  std::error_code Ec;
  fs::remove_all(Dir, Ec);
}

TOfficeConverter::TOfficeConverter(TOfficeSettings Settings)
    : Config(Sound(std::move(Settings))), Kept(std::make_unique<TOfficeInstance>()) {
  Kept->SetIdleTime(Config.IdleTime);
}

TOfficeConverter::~TOfficeConverter() { Stop(); }

void TOfficeConverter::Stop() { Kept->Stop(); }

bool TOfficeConverter::InstanceRunning() { return Kept->Running(); }

void EndLeftoverOfficeProcesses() {
  std::string Temp;
  try {
    Temp = TempFolder();
  } catch (const std::exception&) {
    return;  // no private folder: no profile of ours either
  }
  // Every profile of ours that someone runs LibreOffice on: "office-instance"
  // and "office-profile<n>". A profile whose lock a running service holds
  // (another port, the same user) is that service's.
  const std::string Prefix = OfficeProfileArgument(Temp + "office-");
  std::map<std::string, std::vector<int>> ByProfile;
  for (const TFoundProcess& P : FindProcessesByArgument(Prefix)) {
    const std::string Name = "office-" + P.Argument.substr(Prefix.size());
    const bool Numbered = Name.size() > 14 && Name.compare(0, 14, "office-profile") == 0 &&
                          Name.find_first_not_of("0123456789", 14) == std::string::npos;
    if (Name == "office-instance" || Numbered) ByProfile[Name].push_back(P.Pid);
  }
  for (const auto& [Name, Pids] : ByProfile) {
    TOfficeProfile Held(Temp + Name);
    if (!Held.Locked()) continue;
    EndProcesses(Pids, std::chrono::seconds(3));
    CleanProfileTemp(Temp + Name);
  }
}

std::unique_ptr<TConvertedPdf> TOfficeConverter::Convert(const std::string& Document,
                                                         const std::string& Password,
                                                         uint64_t Length) {
  TOfficeRun Run;
  Run.Program = Config.Program;
  Run.Timeout = Config.Timeout;
  // Every LibreOffice of ours runs with the macro in its profile.
  Run.Module = OfficeMacroModule(OfficeMacroFile());
  // The folder is private: the service's temporary folder is the user's
  // alone (mode 0700), and so is this one.
  const std::string Folder = TempFolder() + GetUniqueTempName("office");
  std::error_code Ec;
  if (!fs::create_directory(Folder, Ec) || Ec)
    throw EOfficeConverter("cannot create the folder " + Folder);
  fs::permissions(Folder, fs::perms::owner_all, Ec);
  auto Result = std::make_unique<TConvertedPdf>(Folder);
  PlaceInput(Document, Length, Folder);
  WriteFileText(Folder + "/password", Utf16Hex(Password) + "\n");

  // Without a password the kept LibreOffice converts; with one (which its
  // command line cannot carry) a LibreOffice of its own runs the macro.
  if (Password.empty() && Kept->Convert(Folder, Run)) {
    if (fs::file_size(Result->PdfFile(), Ec) == 0 || Ec)
      throw EOfficeDocument(
          "The document cannot be opened (damaged, not an office document, or a wrong password)");
    return Result;
  }
  TOfficeProfile Profile;
  CleanProfileTemp(Profile.Folder());
  Profile.Prepare(Run);
  std::vector<std::string> Args = OfficeArgs(Run.Program, Profile.Folder());
  Args.push_back("macro:///Standard.Module1.Convert(\"" + OfficeFileUrl(Folder) + "\")");
  const TProcessResult R = RunProcess(Args, OfficeRunOptions(Run.Timeout, Profile.Folder()));
  CleanProfileTemp(Profile.Folder());
  fs::remove(Folder + "/password", Ec);
  CheckOfficeRun(R, Run.Timeout);
  if (fs::exists(Folder + "/error", Ec)) {
    std::string Message = Trim(ReadFileText(Folder + "/error"));
    throw EOfficeDocument(Message.empty() ? "The document cannot be converted" : Message);
  }
  const std::string Last = LastOutputLine(R.Output);
  if (fs::file_size(Result->PdfFile(), Ec) == 0 || Ec)
    throw EOfficeConverter(
        "LibreOffice ended without converting the document" +
        (R.ExitCode != 0 ? " (exit code " + std::to_string(R.ExitCode) + ")" : std::string()) +
        (Last.empty() ? std::string() : ": " + Last));
  return Result;
}

}  // namespace zelvio
