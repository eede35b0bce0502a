#pragma once
// The private CUPS server of the tests (scripts/cups-rig.sh), started by the
// ctest fixture "cups_rig". The fixture gives each test program
// ZELVIO_RIG_ENV, the rig's environment file (NAME=value lines: CUPS_SERVER,
// CUPS_SERVERROOT, HOME, ZELVIO_RIG_*; the script describes them).
#include <chrono>
#include <string>
#include <vector>

#include <cups/cups.h>

namespace zelvio::test {

class TCupsRig {
 public:
  // True when the test runs under the fixture (ZELVIO_RIG_ENV names a file).
  static bool Available();
  // The rig of this process; call only when Available().
  static const TCupsRig& Get();

  // A value of the environment file (ZELVIO_RIG_OFFICE, ...); throws when missing.
  std::string Value(const std::string& Name) const;

  std::string Dir() const { return Value("ZELVIO_RIG_DIR"); }
  std::string Office() const { return Value("ZELVIO_RIG_OFFICE"); }
  std::string Basic() const { return Value("ZELVIO_RIG_BASIC"); }
  std::string Raw() const { return Value("ZELVIO_RIG_RAW"); }
  std::string DefaultQueue() const { return Value("ZELVIO_RIG_DEFAULT"); }
  std::string OfficeSpool() const { return Value("ZELVIO_RIG_OFFICE_SPOOL"); }
  std::string BasicSpool() const { return Value("ZELVIO_RIG_BASIC_SPOOL"); }
  std::string RawOut() const { return Value("ZELVIO_RIG_RAW_OUT"); }

  // Runs a CUPS command-line tool (lpadmin, cupsreject, ...) against the rig;
  // Args are passed through the shell as they are. Returns the exit code.
  int Run(const std::string& CommandLine) const;

  // Adds a raw queue to the rig's raw device (for tests that change a queue's
  // state); returns its name. RemoveQueue deletes it.
  std::string AddRawQueue(const std::string& Name) const;
  void RemoveQueue(const std::string& Name) const;
  // Adds a queue with a CUPS driver (Model as lpadmin -m takes it, e.g.
  // "drv:///sample.drv/zebra.ppd") printing to the raw queue's device, so
  // that what the driver makes lands in RawOut.
  std::string AddDriverQueue(const std::string& Name, const std::string& Model) const;

  // The files in the raw queue's output folder, oldest first.
  std::vector<std::string> RawOutputFiles() const;

  // The document that an ippeveprinter kept for a job named JobName
  // ("<id>-<JobName>.<ext>" in Spool); empty when there is none yet.
  std::string KeptDocument(const std::string& Spool, const std::string& JobName) const;

 private:
  std::vector<std::pair<std::string, std::string>> Values;
};

// Applies the rig's client environment to this process (CUPS_SERVER,
// CUPS_SERVERROOT, HOME from the environment file; PRINTER and LPDEST
// removed, since they override the default destination). libcups reads these
// once per thread, so this must run before any thread starts: test programs
// call it from a static initializer (see tests/printers/RigEnvironment.cpp).
void ApplyCupsRigEnvironment();

// Waits until job Id has left the queue (completed, cancelled, aborted) or
// Timeout passes; returns the job's last state (0 when it was not found).
ipp_jstate_t WaitForJobEnd(int Id, std::chrono::milliseconds Timeout = std::chrono::seconds(20));
// The current state of job Id (0 when not found).
ipp_jstate_t JobState(int Id);
// Get-Job-Attributes of job Id on the rig; the caller deletes the answer.
ipp_t* JobAttributes(int Id);

}  // namespace zelvio::test

// Skips the current test when it does not run under the "cups_rig" fixture.
#define ZELVIO_REQUIRE_CUPS_RIG()                                            \
  do {                                                                       \
    if (!::zelvio::test::TCupsRig::Available())                              \
      GTEST_SKIP() << "no private CUPS server (run the test through ctest)"; \
  } while (0)
