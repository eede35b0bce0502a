#pragma once
// The private CUPS server of a benchmark run (scripts/cups-rig.sh in a
// folder of its own), with this process's CUPS clients pointed at it.
// Construct it before any thread starts: libcups reads its environment once
// per thread.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zelvio::bench {

class TCupsBenchRig {
 public:
  TCupsBenchRig() : Dir("/tmp/zb-" + std::to_string(getpid())) {
    Started = std::system(("bash " + Script() + " start " + Dir + " >/dev/null").c_str()) == 0;
    setenv("CUPS_SERVER", (Dir + "/cups.sock").c_str(), 1);
    setenv("CUPS_SERVERROOT", (Dir + "/client").c_str(), 1);
    // The rig's bus, where CUPS's D-Bus notifier rings the service's bell.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + Dir + "/dbus.sock").c_str(), 1);
    unsetenv("PRINTER");
    unsetenv("LPDEST");
    // Documents are drawn by the renderer this build made.
    setenv("ZELVIO_RENDERER", ZELVIO_BINARY_DIR "/zelvio-renderer", 0);
    // Office documents are converted with the macro the build put beside the program.
    setenv("ZELVIO_OFFICE_MACRO", ZELVIO_BINARY_DIR "/office/Convert.bas", 0);
  }
  // Stops everything it started and removes its folder.
  ~TCupsBenchRig() {
    std::system(("bash " + Script() + " stop " + Dir + " >/dev/null 2>&1").c_str());
  }
  TCupsBenchRig(const TCupsBenchRig&) = delete;
  TCupsBenchRig& operator=(const TCupsBenchRig&) = delete;

  bool Ok() const { return Started; }
  // The rig's folder (run/cupsd.pid holds the server's process id).
  const std::string& Folder() const { return Dir; }
  // Runs a bash command line against this server (lpadmin, lpstat, ...);
  // its exit code. The line must not hold single quotes.
  int Shell(const std::string& CommandLine) const {
    const std::string Full = "PATH=\"$PATH:/usr/sbin\" CUPS_SERVER=" + Dir +
                             "/cups.sock bash -c '" + CommandLine + "' >/dev/null 2>&1";
    const int Status = std::system(Full.c_str());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

 private:
  static std::string Script() { return std::string(ZELVIO_SOURCE_DIR) + "/scripts/cups-rig.sh"; }
  std::string Dir;
  bool Started = false;
};

}  // namespace zelvio::bench
