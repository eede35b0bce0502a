#pragma once
// What every LibreOffice run of the office conversion shares: the profiles
// of ours in the private temporary folder (each with its temporary folder
// beside it and a lock, so that no two conversions share one), the command
// line and options of a run, and our Basic macro, a data file installed
// with the program and put into each profile.
//
// Threads: any thread but the main thread (a profile's first use runs
// LibreOffice and waits for it).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/Process.h"

namespace zelvio {

// One LibreOffice run: the program ("soffice" or a path), its time-out and
// the macro module it finds in the profile (OfficeMacroModule).
struct TOfficeRun {
  std::string Program = "soffice";
  std::chrono::seconds Timeout{120};
  std::string Module;
};

// The macro file: $ZELVIO_OFFICE_MACRO when set, else the first of
// "office/Convert.bas" beside the program (the build tree) and
// "../share/zelvio/office/Convert.bas" from the program's folder (the
// install prefix). Raises EOfficeConverter naming the places looked at
// when there is none.
std::string OfficeMacroFile();
// The same looked up from ProgramFolder, without the variable.
std::string FindOfficeMacro(const std::string& ProgramFolder);
// The macro module of File as LibreOffice keeps it in a profile
// (Standard/Module1.xba). Raises EOfficeConverter when it cannot be read.
std::string OfficeMacroModule(const std::string& File);

// The small files of a conversion and a profile: written whole (raises
// EOfficeConverter when it cannot be), read whole ("" when absent).
void WriteFileText(const std::string& Path, const std::string& Text);
std::string ReadFileText(const std::string& Path);

// A file: URL of an absolute path.
std::string OfficeFileUrl(const std::string& Path);

// The argument that names a profile on LibreOffice's command line; every
// LibreOffice of ours, and nothing else, has one beginning with
// OfficeProfileArgument(TempFolder() + "office-").
std::string OfficeProfileArgument(const std::string& Profile);

// Empties (or creates) Profile's temporary folder. Only while no
// LibreOffice runs on the profile: its holder calls it before starting one
// and after ending it.
void CleanProfileTemp(const std::string& Profile);

// Kills what an earlier run of the service left running on Profile (its
// LibreOffice, conversions handed to it) and waits until it has gone. The
// caller holds the profile's lock, so no running service uses it.
void EndLeftoversOn(const std::string& Profile);

// The options of a run on Profile: the time-out, the print thread's stop
// flag, the profile's temporary folder as TMPDIR, TMP and TEMP.
TProcessOptions OfficeRunOptions(std::chrono::seconds Timeout, const std::string& Profile);
// Program's command line on Profile, headless and without any start-up
// dialog; the caller adds what it runs.
std::vector<std::string> OfficeArgs(const std::string& Program, const std::string& Profile);
// Raises EOfficeConverter when R did not start, was stopped or timed out.
void CheckOfficeRun(const TProcessResult& R, std::chrono::seconds Timeout);
// The last non-empty line of a program's output (for messages).
std::string LastOutputLine(const std::string& Output);

// A LibreOffice profile that no other conversion uses now, held while the
// object lives. Profiles are kept for the next job.
class TOfficeProfile {
 public:
  // The first free profile of the pool: "office-profile<n>" in the private
  // temporary folder, the first whose lock file is free.
  TOfficeProfile();
  // The profile Folder when no one else holds it; Locked() says.
  explicit TOfficeProfile(const std::string& Folder);
  bool Locked() const { return Lock != nullptr; }

  // Creates the profile on first use (LibreOffice writes its own Basic
  // libraries into a new profile, so ours goes in afterwards) and puts
  // Run's macro module in place.
  void Prepare(const TOfficeRun& Run);

  const std::string& Folder() const { return Dir; }

 private:
  bool TryLock(const std::string& Folder);

  std::unique_ptr<TFileLock> Lock;
  std::string Dir;
};

}  // namespace zelvio
