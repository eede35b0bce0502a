#pragma once
// Small helpers shared by every subsystem: folders, temporary names,
// the version text and the JSON time format.
#include <chrono>
#include <string>

namespace zelvio {

// Four decimal numbers joined by points, stamped in by the build;
// "0.0.0.0" when the stamp is missing or malformed.
std::string VersionText();

// $TMPDIR, or /tmp, with a trailing "/".
std::string SystemTempFolder();

// The service's private folder, with a trailing "/": "zelvio" in
// $XDG_RUNTIME_DIR when that is a private folder of this user, otherwise a
// folder "zelvio-<uid>-XXXXXX" made by mkdtemp in SystemTempFolder(),
// remembered for the process (made again if it goes). Mode 0700. Throws
// std::runtime_error when no private folder can be had ("zelvio" in the
// runtime folder taken by something else, a temporary folder that cannot
// be written): nothing is put anywhere then.
std::string TempFolder();

// The first Prefix + n (n = 1, 2, ...) for which neither a file nor a folder
// of that name exists in TempFolder(). An empty prefix means "tmpfile".
// Returns the name only.
std::string GetUniqueTempName(const std::string& Prefix = "");

// Removes the service's own leftovers of an earlier run from TempFolder():
// files "tmpfile<n>" and folders "pfg<n>" and "office<n>" (conversions). Called once at start,
// after the single-instance check. Failures are ignored.
void CleanTempFolder();

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit;
// returns the soft limit in force afterwards.
unsigned long RaiseOpenFilesLimit();

// $HOME/.korvane/zelv/ (trailing "/").
std::string GetConfigFolder();
// $XDG_DATA_HOME (or $HOME/.local/share) + "/.korvane/zelv/".
std::string GetDataFolder();
// Keeps a folder of the user's own private: the folder (created when
// missing) 0700 and every regular file directly in it 0600. Symbolic links
// are not followed and what belongs to another user is left alone. Errors
// are returned as text (empty: none), not raised.
std::string TightenPrivateFolder(const std::string& Folder);
// The folder of the running executable, with a trailing "/".
std::string GetInstallFolder();

// Creates the folder and its missing parents; throws std::runtime_error.
void ForceDirectories(const std::string& Path);

// "yyyy-mm-ddThh:nn:ss.zzzZ" from local time; the Z is a literal letter.
std::string FormatJsonTime(std::chrono::system_clock::time_point When);

// ASCII letters A-Z to lower case; other bytes unchanged.
std::string AsciiLower(std::string Text);
// Leading and trailing blanks (space, tab, CR, LF) removed.
std::string Trim(const std::string& Text);

}  // namespace zelvio
