/*
 * Prepares the ground for LibreOffice runs: finds the Basic macro, wraps it as a module, locks a
 * profile folder and builds the command line and process options. A caller first holds a
 * TOfficeProfile, then clears its temporary folder, calls Prepare so that the profile has the
 * current macro, and runs LibreOffice with OfficeArgs and OfficeRunOptions for the same folder.
 * CheckOfficeRun afterwards turns a failed start, a stop or a time-out into an exception. The
 * profile's path ties it all together: the lock, the temporary folder and the argument that
 * identifies running processes derive from it.
 */
#include "printjobs/OfficeProfile.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/KorUtils.h"
#include "core/WorkQueue.h"
#include "printjobs/OfficeConverter.h"

namespace zelvio {

namespace fs = std::filesystem;

namespace {

bool IsFile(const std::string& Path) {
  std::error_code Ec;
  return fs::is_regular_file(Path, Ec);
}

}  // namespace

// The folder beside the program wins over the installed layout; for /usr/bin the second candidate
// is /usr/share/zelvio/office/Convert.bas.
std::string FindOfficeMacro(const std::string& ProgramFolder) {
  const fs::path Folder(ProgramFolder);
  const std::string Candidates[] = {
      (Folder / "office/Convert.bas").string(),
      (Folder / "../share/zelvio/office/Convert.bas").lexically_normal().string(),
  };
  for (const std::string& C : Candidates)
    if (IsFile(C)) return C;
  throw EOfficeConverter("The LibreOffice conversion macro is missing: neither " + Candidates[0] +
                         " nor " + Candidates[1] + " exists");
}

std::string OfficeMacroFile() {
  // A set variable is binding: when its file does not exist the call fails instead of falling back
  // to the search. An empty one counts as unset.
  if (const char* Env = std::getenv("ZELVIO_OFFICE_MACRO"); Env != nullptr && *Env != '\0') {
    if (!IsFile(Env))
      throw EOfficeConverter("The LibreOffice conversion macro is missing: " + std::string(Env) +
                             " does not exist");
    return Env;
  }
  std::error_code Ec;
  const fs::path Self = fs::read_symlink("/proc/self/exe", Ec);
  return FindOfficeMacro(Ec ? "/usr/bin" : Self.parent_path().string());
}

std::string OfficeMacroModule(const std::string& File) {
  std::ifstream In(File, std::ios::binary);
  if (!In.is_open())
    throw EOfficeConverter("The LibreOffice conversion macro cannot be read: " + File);
  const std::string Macro{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  if (Macro.empty()) throw EOfficeConverter("The LibreOffice conversion macro is empty: " + File);
  std::string Source;
  // The source becomes the text of an XML element, so markup characters must be escaped: "If A <
  // B" is stored as "If A &lt; B".
  for (const char C : Macro) {
    if (C == '&')
      Source += "&amp;";
    else if (C == '"')
      Source += "&quot;";
    else if (C == '<')
      Source += "&lt;";
    else if (C == '>')
      Source += "&gt;";
    else
      Source += C;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE script:module PUBLIC \"-//OpenOffice.org//DTD OfficeDocument 1.0//EN\" "
         "\"module.dtd\">\n"
         "<script:module xmlns:script=\"http://openoffice.org/2000/script\" "
         "script:name=\"Module1\" script:language=\"StarBasic\">" +
         Source + "</script:module>\n";
}

void WriteFileText(const std::string& Path, const std::string& Text) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  // Covers a failed open as well as a failed write: either leaves the stream in a failed state,
  // and the flush brings out errors on text still in the buffer.
  if (!Out.flush()) throw EOfficeConverter("cannot write " + Path);
}

// A file that cannot be opened reads as empty text; Prepare relies on this for a module not yet
// written.
std::string ReadFileText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

std::string OfficeFileUrl(const std::string& Path) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Url = "file://";
  for (const unsigned char C : Path) {
    if (std::isalnum(C) || C == '/' || C == '-' || C == '_' || C == '.' || C == '~') {
      Url += static_cast<char>(C);
    } else {
      Url += '%';
      Url += Hex[C >> 4];
      Url += Hex[C & 15];
    }
  }
  return Url;
}

// LibreOffice is started with this text and its processes are found again by it, so both sides
// must build it here.
std::string OfficeProfileArgument(const std::string& Profile) {
  return "-env:UserInstallation=" + OfficeFileUrl(Profile);
}

namespace {

// The folder LibreOffice takes as its temporary folder on Profile: beside
// the profile in the private folder, never the user's own temporary folder
// (LibreOffice leaves a "lu*.tmp" folder there whenever it is ended).
std::string ProfileTemp(const std::string& Profile) { return Profile + ".tmp"; }

}  // namespace

void CleanProfileTemp(const std::string& Profile) {
  const std::string Temp = ProfileTemp(Profile);
  std::error_code Ec;
  // A link is removed itself, not followed; otherwise the loop below would empty the folder it
  // points to.
  if (fs::is_symlink(Temp, Ec) || (fs::exists(Temp, Ec) && !fs::is_directory(Temp, Ec)))
    fs::remove(Temp, Ec);
  for (const auto& Entry : fs::directory_iterator(Temp, Ec)) fs::remove_all(Entry.path(), Ec);
  fs::create_directory(Temp, Ec);
  fs::permissions(Temp, fs::perms::owner_all, Ec);
}

void EndLeftoversOn(const std::string& Profile) {
  const std::string Argument = OfficeProfileArgument(Profile);
  std::vector<int> Pids;
  // Compared whole, because the argument for office-profile1 is also the beginning of the one for
  // office-profile10, whose process must stay.
  for (const TFoundProcess& P : FindProcessesByArgument(Argument))
    if (P.Argument == Argument) Pids.push_back(P.Pid);
  if (!Pids.empty()) EndProcesses(Pids, std::chrono::seconds(3));
}

TProcessOptions OfficeRunOptions(std::chrono::seconds Timeout, const std::string& Profile) {
  TProcessOptions O;
  O.Timeout = Timeout;
  O.Stopping = TWorkQueue::CurrentStopping();
  const std::string Temp = ProfileTemp(Profile);
  O.Environment = {"TMPDIR=" + Temp, "TMP=" + Temp, "TEMP=" + Temp};
  return O;
}

std::vector<std::string> OfficeArgs(const std::string& Program, const std::string& Profile) {
  return {Program,
          OfficeProfileArgument(Profile),
          "--headless",
          "--invisible",
          "--norestore",
          "--nologo",
          "--nodefault",
          "--nolockcheck",
          "--nofirststartwizard"};
}

// The exit code is not judged here: callers look at the files the run left behind. A run that was
// both stopped and timed out is reported as stopped.
void CheckOfficeRun(const TProcessResult& R, std::chrono::seconds Timeout) {
  if (!R.Started) throw EOfficeConverter("LibreOffice cannot be started: " + R.StartError);
  if (R.Stopped) throw EOfficeConverter("The conversion was stopped: the service is stopping");
  if (R.TimedOut)
    throw EOfficeConverter("LibreOffice did not finish the conversion within " +
                           std::to_string(Timeout.count()) + " s and was ended");
}

std::string LastOutputLine(const std::string& Output) {
  // Trimmed before the search, or a final line break would make the last line empty: "a\nb\n"
  // gives "b".
  std::string Text = Trim(Output);
  const auto Nl = Text.find_last_of('\n');
  return Nl == std::string::npos ? Text : Trim(Text.substr(Nl + 1));
}

TOfficeProfile::TOfficeProfile() {
  const std::string Temp = TempFolder();
  // The first profile whose lock is free is taken, so conversions running side by side get
  // different folders; with all 64 held the constructor throws.
  for (int N = 1; N <= 64; ++N)
    if (TryLock(Temp + "office-profile" + std::to_string(N))) return;
  throw EOfficeConverter("no free LibreOffice profile");
}

// Does not throw when the folder is held elsewhere; the caller has to ask Locked() before using
// the profile.
TOfficeProfile::TOfficeProfile(const std::string& Folder) { TryLock(Folder); }

// Needs a held lock, since Dir is set only by a successful TryLock.
void TOfficeProfile::Prepare(const TOfficeRun& Run) {
  const std::string Module = Dir + "/user/basic/Standard/Module1.xba";
  const std::string Library = Dir + "/user/basic/Standard/script.xlb";
  std::error_code Ec;
  // The library index stands for a profile that LibreOffice has already set up. Without it
  // LibreOffice is run once just to create the profile, and the file is looked for again because
  // CheckOfficeRun lets a run pass that ended by itself without creating it.
  if (!fs::exists(Library, Ec)) {
    std::vector<std::string> Args = OfficeArgs(Run.Program, Dir);
    Args.push_back("--terminate_after_init");
    const TProcessResult R = RunProcess(Args, OfficeRunOptions(Run.Timeout, Dir));
    CheckOfficeRun(R, Run.Timeout);
    if (!fs::exists(Library, Ec))
      throw EOfficeConverter(
          "LibreOffice did not start: " +
          (R.ExitCode != 0 ? "exit code " + std::to_string(R.ExitCode) + ", " : std::string()) +
          LastOutputLine(R.Output));
  }
  // Written only when the text differs, so a changed macro reaches existing profiles and an
  // unchanged one costs just a read.
  if (ReadFileText(Module) != Run.Module) WriteFileText(Module, Run.Module);
}

bool TOfficeProfile::TryLock(const std::string& Folder) {
  // The lock file lies beside the folder, so a profile can be claimed before its folder exists.
  // Lock and Dir change only on success.
  auto L = std::make_unique<TFileLock>(Folder + ".lock");
  if (!L->Locked()) return false;
  Lock = std::move(L);
  Dir = Folder;
  return true;
}

}  // namespace zelvio
