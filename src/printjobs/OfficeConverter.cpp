// The LibreOffice conversion. A document without a password goes to a
// LibreOffice kept running between jobs (TOfficeInstance below). One with a
// password goes to a LibreOffice of its own, on a profile of a small pool:
// a Basic macro of ours, kept in the profile, opens the document hidden and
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

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/KorUtils.h"
#include "core/Process.h"
#include "core/Utf8.h"
#include "core/WorkQueue.h"

namespace zelvio {

namespace fs = std::filesystem;

namespace {

std::atomic<int64_t> TimeoutSeconds{120};
std::mutex ProgramLock;
std::string Program = "soffice";

std::string CurrentProgram() {
  std::lock_guard Guard(ProgramLock);
  return Program;
}

const char* const MacroSource = R"BASIC(REM Zelvio: documents to PDF.
Function ReadHex(Url As String) As String
  Dim Sfa As Object, Stream As Object, Text As Object, Digits As String, Clear As String
  Dim I As Long, K As Long, Unit As Long
  Sfa = createUnoService("com.sun.star.ucb.SimpleFileAccess")
  Stream = Sfa.openFileRead(Url)
  Text = createUnoService("com.sun.star.io.TextInputStream")
  Text.setInputStream(Stream)
  Text.setEncoding("UTF-8")
  Digits = ""
  If Not Text.isEOF() Then Digits = Text.readLine()
  Text.closeInput()
  Clear = ""
  REM Four hex digits per UTF-16 code unit (read by hand: "&HFFFF" would
  REM be a negative Integer).
  For I = 1 To Len(Digits) - 3 Step 4
    Unit = 0
    For K = 0 To 3
      Unit = Unit * 16 + InStr("0123456789ABCDEF", Mid(Digits, I + K, 1)) - 1
    Next K
    Clear = Clear & Chr(Unit)
  Next I
  ReadHex = Clear
End Function

Sub WriteText(Url As String, Msg As String)
  Dim Sfa As Object, Stream As Object, Text As Object
  Sfa = createUnoService("com.sun.star.ucb.SimpleFileAccess")
  If Sfa.exists(Url) Then Sfa.kill(Url)
  Stream = Sfa.openFileWrite(Url)
  Text = createUnoService("com.sun.star.io.TextOutputStream")
  Text.setOutputStream(Stream)
  Text.setEncoding("UTF-8")
  Text.writeString(Msg)
  Text.closeOutput()
End Sub

REM Every question LibreOffice would ask (repair a damaged file, another
REM password) is answered with "abort": the load then fails.
Sub Refuse_handle(Request As Object)
  Dim C As Object
  For Each C In Request.getContinuations()
    If HasUnoInterfaces(C, "com.sun.star.task.XInteractionAbort") Then
      C.select()
      Exit Sub
    End If
  Next C
End Sub

REM Run by a LibreOffice kept for later jobs once it has started: its
REM requests pipe exists by then.
Sub Ready(Url As String)
  WriteText(Url, "ready")
End Sub

Sub Convert(Folder As String)
  Dim Doc As Object, Filter As String, I As Integer
  Dim Load(6) As New com.sun.star.beans.PropertyValue
  Dim Store(0) As New com.sun.star.beans.PropertyValue
  On Error Goto Failed
  Load(0).Name = "Hidden" : Load(0).Value = True
  Load(1).Name = "ReadOnly" : Load(1).Value = True
  Load(2).Name = "Password" : Load(2).Value = ReadHex(Folder & "/password")
  Load(3).Name = "MacroExecutionMode" : Load(3).Value = 0
  Load(4).Name = "UpdateDocMode" : Load(4).Value = 0
  Load(5).Name = "InteractionHandler"
  Load(5).Value = CreateUnoListener("Refuse_", "com.sun.star.task.XInteractionHandler")
  Load(6).Name = "RepairPackage" : Load(6).Value = False
  Doc = StarDesktop.loadComponentFromURL(Folder & "/input", "_blank", 0, Load())
  If IsNull(Doc) Or IsEmpty(Doc) Then
    WriteText(Folder & "/error", "The document cannot be opened (damaged, not an office document, or a wrong password)")
    Exit Sub
  End If
  REM Any bytes open as plain text: that is no office document.
  For I = 0 To UBound(Doc.getArgs())
    If Doc.getArgs()(I).Name = "FilterName" Then
      If Doc.getArgs()(I).Value = "Text" Or Doc.getArgs()(I).Value = "Text (encoded)" Then
        Doc.close(True)
        WriteText(Folder & "/error", "The file is not an office document")
        Exit Sub
      End If
    End If
  Next I
  Filter = "writer_pdf_Export"
  If Doc.supportsService("com.sun.star.sheet.SpreadsheetDocument") Then Filter = "calc_pdf_Export"
  If Doc.supportsService("com.sun.star.presentation.PresentationDocument") Then Filter = "impress_pdf_Export"
  If Doc.supportsService("com.sun.star.drawing.DrawingDocument") Then Filter = "draw_pdf_Export"
  Store(0).Name = "FilterName" : Store(0).Value = Filter
  Doc.storeToURL(Folder & "/output.pdf", Store())
  Doc.close(True)
  Exit Sub
Failed:
  WriteText(Folder & "/error", Error$)
  On Error Resume Next
  If Not IsNull(Doc) Then Doc.close(True)
End Sub
)BASIC";

std::string ModuleXml() {
  std::string Source;
  for (const char C : std::string(MacroSource)) {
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

// A file: URL of an absolute path.
std::string FileUrl(const std::string& Path) {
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

void WriteFileText(const std::string& Path, const std::string& Text) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out.flush()) throw EOfficeConverter("cannot write " + Path);
}

std::string ReadFileText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// The last non-empty line of a program's output (for messages).
std::string LastLine(const std::string& Output) {
  std::string Text = Trim(Output);
  const auto Nl = Text.find_last_of('\n');
  return Nl == std::string::npos ? Text : Trim(Text.substr(Nl + 1));
}

// The argument that names a profile on LibreOffice's command line; every
// LibreOffice of ours, and nothing else, has one beginning with
// ProfileArgument(TempFolder() + "office-").
std::string ProfileArgument(const std::string& Profile) {
  return "-env:UserInstallation=" + FileUrl(Profile);
}

// The folder LibreOffice takes as its temporary folder on Profile: beside
// the profile in the private folder, never the user's own temporary folder
// (LibreOffice leaves a "lu*.tmp" folder there whenever it is ended).
std::string ProfileTemp(const std::string& Profile) { return Profile + ".tmp"; }

// Empties (or creates) Profile's temporary folder. Only while no
// LibreOffice runs on the profile: its holder calls it before starting one
// and after ending it.
void CleanProfileTemp(const std::string& Profile) {
  const std::string Temp = ProfileTemp(Profile);
  std::error_code Ec;
  if (fs::is_symlink(Temp, Ec) || (fs::exists(Temp, Ec) && !fs::is_directory(Temp, Ec)))
    fs::remove(Temp, Ec);
  for (const auto& Entry : fs::directory_iterator(Temp, Ec)) fs::remove_all(Entry.path(), Ec);
  fs::create_directory(Temp, Ec);
  fs::permissions(Temp, fs::perms::owner_all, Ec);
}

// Kills what an earlier run of the service left running on Profile (its
// LibreOffice, conversions handed to it) and waits until it has gone. The
// caller holds the profile's lock, so no running service uses it.
void EndLeftoversOn(const std::string& Profile) {
  const std::string Argument = ProfileArgument(Profile);
  std::vector<int> Pids;
  for (const TFoundProcess& P : FindProcessesByArgument(Argument))
    if (P.Argument == Argument) Pids.push_back(P.Pid);
  if (!Pids.empty()) EndProcesses(Pids, std::chrono::seconds(3));
}

TProcessOptions RunOptions(std::chrono::seconds Timeout, const std::string& Profile) {
  TProcessOptions O;
  O.Timeout = Timeout;
  O.Stopping = TWorkQueue::CurrentStopping();
  const std::string Temp = ProfileTemp(Profile);
  O.Environment = {"TMPDIR=" + Temp, "TMP=" + Temp, "TEMP=" + Temp};
  return O;
}

std::vector<std::string> OfficeArgs(const std::string& Profile) {
  return {CurrentProgram(),      ProfileArgument(Profile),
          "--headless",          "--invisible",
          "--norestore",         "--nologo",
          "--nodefault",         "--nolockcheck",
          "--nofirststartwizard"};
}

void CheckRun(const TProcessResult& R, std::chrono::seconds Timeout) {
  if (!R.Started) throw EOfficeConverter("LibreOffice cannot be started: " + R.StartError);
  if (R.Stopped) throw EOfficeConverter("The conversion was stopped: the service is stopping");
  if (R.TimedOut)
    throw EOfficeConverter("LibreOffice did not finish the conversion within " +
                           std::to_string(Timeout.count()) + " s and was ended");
}

// A LibreOffice profile that no other conversion uses now, held while the
// object lives: "office-profile<n>" in the private temporary folder, the
// first whose lock file is free. Profiles are kept for the next job.
class TProfile {
 public:
  // The first free profile of the pool.
  TProfile() {
    const std::string Temp = TempFolder();
    for (int N = 1; N <= 64; ++N)
      if (TryLock(Temp + "office-profile" + std::to_string(N))) return;
    throw EOfficeConverter("no free LibreOffice profile");
  }
  // The profile Folder when no one else holds it; Locked() says.
  explicit TProfile(const std::string& Folder) { TryLock(Folder); }
  bool Locked() const { return Lock != nullptr; }

  // Creates the profile on first use (LibreOffice writes its own Basic
  // libraries into a new profile, so ours goes in afterwards) and puts the
  // conversion macro in place.
  void Prepare(std::chrono::seconds Timeout) {
    const std::string Module = Dir + "/user/basic/Standard/Module1.xba";
    const std::string Library = Dir + "/user/basic/Standard/script.xlb";
    std::error_code Ec;
    if (!fs::exists(Library, Ec)) {
      std::vector<std::string> Args = OfficeArgs(Dir);
      Args.push_back("--terminate_after_init");
      const TProcessResult R = RunProcess(Args, RunOptions(Timeout, Dir));
      CheckRun(R, Timeout);
      if (!fs::exists(Library, Ec))
        throw EOfficeConverter(
            "LibreOffice did not start: " +
            (R.ExitCode != 0 ? "exit code " + std::to_string(R.ExitCode) + ", " : std::string()) +
            LastLine(R.Output));
    }
    const std::string Xml = ModuleXml();
    if (ReadFileText(Module) != Xml) WriteFileText(Module, Xml);
  }

  const std::string& Folder() const { return Dir; }

 private:
  bool TryLock(const std::string& Folder) {
    auto L = std::make_unique<TFileLock>(Folder + ".lock");
    if (!L->Locked()) return false;
    Lock = std::move(L);
    Dir = Folder;
    return true;
  }

  std::unique_ptr<TFileLock> Lock;
  std::string Dir;
};

// A LibreOffice kept running between jobs, with an empty hidden document so
// that it stays (without one it quits after a conversion). A second
// LibreOffice started on its profile hands "--convert-to" over to it through
// LibreOffice's own requests pipe and waits until it is done: about 0.2 s
// against about a second for a LibreOffice of its own. It ends after
// IdleTime without conversions, at a time-out, and when the service stops.
class TOfficeInstance {
 public:
  std::chrono::milliseconds IdleTime{std::chrono::minutes(5)};

  ~TOfficeInstance() { Stop(); }

  // Converts Folder's "input" to "output.pdf" through the kept LibreOffice,
  // starting it when it does not run. False when it cannot be used (its
  // profile is another process's, it does not start): the caller then runs
  // a LibreOffice of its own. Raises the time-out and stop failures.
  bool Convert(const std::string& Folder, std::chrono::seconds Timeout) {
    std::unique_lock Guard(Lock);
    if (!EnsureRunning(Timeout)) return false;
    std::vector<std::string> Args = OfficeArgs(Profile->Folder());
    Args.insert(Args.end(), {"--convert-to", "pdf", "--outdir", Folder, Folder + "/input"});
    const TProcessResult R = RunProcess(Args, RunOptions(Timeout, Profile->Folder()));
    LastUse = std::chrono::steady_clock::now();
    if (R.TimedOut || R.Stopped) EndChild();  // it may hang on that document
    CheckRun(R, Timeout);
    std::error_code Ec;
    fs::rename(Folder + "/input.pdf", Folder + "/output.pdf", Ec);
    if (!Reaper.joinable()) Reaper = std::thread([this] { ReapWhenIdle(); });
    Wake.notify_all();
    return true;
  }

  void SetIdleTime(std::chrono::milliseconds Time) {
    {
      std::lock_guard Guard(Lock);
      IdleTime = Time;
    }
    Wake.notify_all();
  }

  bool Running() {
    std::lock_guard Guard(Lock);
    return Child.Running();
  }

  // Ends the kept LibreOffice and its idle watch (a later conversion starts
  // them again). Not while a conversion runs: the print thread is stopped
  // first.
  void Stop() {
    {
      std::lock_guard Guard(Lock);
      Stopped = true;
      EndChild();
    }
    Wake.notify_all();
    if (Reaper.joinable()) Reaper.join();
    std::lock_guard Guard(Lock);
    Stopped = false;
  }

 private:
  // Ends the kept LibreOffice (SIGTERM, then its group) and empties its
  // temporary folder.
  void EndChild() {
    if (Child.Pid() < 0) return;
    Child.End();
    if (Profile) CleanProfileTemp(Profile->Folder());
  }

  bool EnsureRunning(std::chrono::seconds Timeout) {
    if (Child.Running()) return true;
    if (!Profile) {
      auto P = std::make_unique<TProfile>(TempFolder() + "office-instance");
      if (!P->Locked()) return false;
      Profile = std::move(P);
    }
    // A LibreOffice that an earlier run of the service left running (it
    // was killed with its guard) holds the profile's requests pipe: it goes
    // first.
    EndLeftoversOn(Profile->Folder());
    CleanProfileTemp(Profile->Folder());
    Profile->Prepare(Timeout);
    // The instance runs the macro "Ready" once it takes requests.
    const std::string ReadyFile = Profile->Folder() + "/ready";
    std::error_code Ec;
    fs::remove(ReadyFile, Ec);
    std::vector<std::string> Args = OfficeArgs(Profile->Folder());
    Args.push_back("private:factory/swriter");
    Args.push_back("macro:///Standard.Module1.Ready(\"" + FileUrl(ReadyFile) + "\")");
    std::string Error;
    if (!Child.Start(Args, RunOptions(Timeout, Profile->Folder()), Error)) return false;
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    const std::atomic<bool>* Stopping = TWorkQueue::CurrentStopping();
    while (!fs::exists(ReadyFile, Ec)) {
      if (!Child.Running() || std::chrono::steady_clock::now() > Deadline ||
          (Stopping != nullptr && Stopping->load())) {
        EndChild();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    LastUse = std::chrono::steady_clock::now();
    return true;
  }

  void ReapWhenIdle() {
    std::unique_lock Guard(Lock);
    while (!Stopped) {
      const auto Due = LastUse + IdleTime;
      if (Wake.wait_until(Guard, Due) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= LastUse + IdleTime)
        EndChild();
      if (!Child.Running()) Wake.wait(Guard, [this] { return Stopped || Child.Running(); });
    }
  }

  std::mutex Lock;
  std::condition_variable Wake;
  bool Stopped = false;
  std::unique_ptr<TProfile> Profile;
  TChildProcess Child;
  std::chrono::steady_clock::time_point LastUse{};
  std::thread Reaper;
};

TOfficeInstance& Instance() {
  static TOfficeInstance Kept;
  return Kept;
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

void SetOfficeConversionTimeout(std::chrono::seconds Timeout) {
  TimeoutSeconds = Timeout.count() > 0 ? Timeout.count() : 120;
}

std::chrono::seconds OfficeConversionTimeout() {
  return std::chrono::seconds(TimeoutSeconds.load());
}

void StopOfficeInstance() { Instance().Stop(); }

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
  const std::string Prefix = ProfileArgument(Temp + "office-");
  std::map<std::string, std::vector<int>> ByProfile;
  for (const TFoundProcess& P : FindProcessesByArgument(Prefix)) {
    const std::string Name = "office-" + P.Argument.substr(Prefix.size());
    const bool Numbered = Name.size() > 14 && Name.compare(0, 14, "office-profile") == 0 &&
                          Name.find_first_not_of("0123456789", 14) == std::string::npos;
    if (Name == "office-instance" || Numbered) ByProfile[Name].push_back(P.Pid);
  }
  for (const auto& [Name, Pids] : ByProfile) {
    TProfile Held(Temp + Name);
    if (!Held.Locked()) continue;
    EndProcesses(Pids, std::chrono::seconds(3));
    CleanProfileTemp(Temp + Name);
  }
}
void SetOfficeIdleTime(std::chrono::milliseconds Time) { Instance().SetIdleTime(Time); }
bool OfficeInstanceRunning() { return Instance().Running(); }

void SetOfficeProgram(const std::string& Name) {
  std::lock_guard Guard(ProgramLock);
  Program = Name.empty() ? "soffice" : Name;
}

std::unique_ptr<TConvertedPdf> ConvertToPdf(const std::string& Document,
                                            const std::string& Password, uint64_t Length) {
  const std::chrono::seconds Timeout = OfficeConversionTimeout();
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
  if (Password.empty() && Instance().Convert(Folder, Timeout)) {
    if (fs::file_size(Result->PdfFile(), Ec) == 0 || Ec)
      throw EOfficeDocument(
          "The document cannot be opened (damaged, not an office document, or a wrong password)");
    return Result;
  }
  TProfile Profile;
  CleanProfileTemp(Profile.Folder());
  Profile.Prepare(Timeout);
  std::vector<std::string> Args = OfficeArgs(Profile.Folder());
  Args.push_back("macro:///Standard.Module1.Convert(\"" + FileUrl(Folder) + "\")");
  const TProcessResult R = RunProcess(Args, RunOptions(Timeout, Profile.Folder()));
  CleanProfileTemp(Profile.Folder());
  fs::remove(Folder + "/password", Ec);
  CheckRun(R, Timeout);
  if (fs::exists(Folder + "/error", Ec)) {
    std::string Message = Trim(ReadFileText(Folder + "/error"));
    throw EOfficeDocument(Message.empty() ? "The document cannot be converted" : Message);
  }
  if (fs::file_size(Result->PdfFile(), Ec) == 0 || Ec)
    throw EOfficeConverter(
        "LibreOffice ended without converting the document" +
        (R.ExitCode != 0 ? " (exit code " + std::to_string(R.ExitCode) + ")" : std::string()) +
        (LastLine(R.Output).empty() ? std::string() : ": " + LastLine(R.Output)));
  return Result;
}

}  // namespace zelvio
