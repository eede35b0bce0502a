// The seams: what zelvio_core declares and the platform layer
// (src/platform/linux) defines, one stub each for the link probe. The list
// is exactly what the core's objects refer to; a new seam fails the probe's
// link until it is added here (and to ARCHITECTURE.md, "What the build
// checks"). A stub is never called: it aborts.
#include <cstdlib>

#include "certs/LocalAddresses.h"
#include "core/Elevation.h"
#include "core/EventLog.h"
#include "core/FontList.h"
#include "core/Process.h"
#include "core/RenderChannel.h"
#include "core/SocketOwner.h"
#include "devices/ParallelPort.h"
#include "devices/PortPoller.h"
#include "devices/SaneDevices.h"
#include "devices/SerialPort.h"
#include "printers/KorPrinters.h"
#include "printjobs/PdfDocument.h"
#include "printjobs/Pictures.h"

namespace zelvio {
namespace {
[[noreturn]] void Stub() { std::abort(); }
}  // namespace

// The event log (platform/linux/EventLogSyslog.cpp).
TEventLog& ProcessLog() { Stub(); }
// Processes and file locks (platform/linux/process/Process.cpp).
TProcessResult RunProcess(const std::vector<std::string>&, const TProcessOptions&) { Stub(); }
bool TChildProcess::Start(const std::vector<std::string>&, const TProcessOptions&, std::string&) {
  Stub();
}
bool TChildProcess::Running() { Stub(); }
void TChildProcess::End() { Stub(); }
int EndLeftoverProcesses(int, const std::string&) { Stub(); }
std::vector<TFoundProcess> FindProcessesByArgument(const std::string&) { Stub(); }
int EndProcesses(const std::vector<int>&, std::chrono::milliseconds) { Stub(); }
// The renderer's process and channel (platform/linux/process/RendererProcess.cpp).
TRenderChannel::~TRenderChannel() { Stub(); }
bool TRenderChannel::Send(char, const void*, size_t, int) { Stub(); }
TRenderChannel::TReceive TRenderChannel::Receive(char&, std::string&, int&,
                                                 std::chrono::milliseconds) {
  Stub();
}
void TRenderChannel::Close() { Stub(); }
TRendererProcess::~TRendererProcess() { Stub(); }
bool TRendererProcess::Start(const std::vector<std::string>&, const std::vector<std::string>&,
                             std::string&) {
  Stub();
}
bool TRendererProcess::Running() { Stub(); }
void TRendererProcess::Kill() { Stub(); }
TRendererExit TRendererProcess::Reap(std::chrono::milliseconds) { Stub(); }
// Who is at the other end of a connection (platform/linux/SocketOwner.cpp).
std::optional<uint32_t> LocalPeerOwner(int) { Stub(); }
bool PeerIsLoopback(int) { Stub(); }
std::optional<uint32_t> ListeningPortOwner(uint16_t) { Stub(); }
TFileLock::TFileLock(const std::string&) { Stub(); }
TFileLock::~TFileLock() { Stub(); }
// The user and elevation (platform/linux/Elevation.cpp).
bool IsUserAdmin() { Stub(); }
bool RunElevated(const std::string&, const std::string&, std::string*) { Stub(); }
std::string RunningExecutable() { Stub(); }
void OwnToInvokingUser(const std::string&) { Stub(); }
void ForceUserDirectories(const std::string&) { Stub(); }
// Fonts (platform/linux/FontListFontconfig.cpp).
std::vector<std::string> GetFontFamilies() { Stub(); }
// Local addresses (platform/linux/LocalAddresses.cpp).
std::vector<std::string> GetLocalIPAddresses() { Stub(); }
bool IsIPv4Address(const std::string&) { Stub(); }
// Ports (platform/linux/serial/TermiosSerialPort.cpp, ParallelPort.cpp).
std::unique_ptr<TSerialPort> CreateSerialPort(std::vector<std::string>) { Stub(); }
// The serial sessions' poller (platform/linux/serial/).
std::unique_ptr<TPortPoller> CreatePortPoller() { Stub(); }
std::unique_ptr<TParallelPort> OpenParallelPort(const std::string&, const std::atomic<bool>*,
                                                const TParallelPortLimits&) {
  Stub();
}
// Scanners (platform/linux/sane/).
std::vector<std::string> ListSaneDeviceNames() { Stub(); }
std::unique_ptr<TScanSource> OpenSaneScanner(const std::string&, bool, int) { Stub(); }
std::string EncodeScanFrame(const TScanFrame&, bool) { Stub(); }
// PDF documents and pictures (platform/linux/pdf/, platform/linux/pictures/).
std::unique_ptr<TPdfDocument> OpenPdfDocument(std::shared_ptr<const std::string>, size_t,
                                              const std::string&) {
  Stub();
}
TPicture LoadPicture(const std::string&, uint64_t, TPictureUse) { Stub(); }

namespace probe {
extern const int SeamCount;
const int SeamCount = 41;
}  // namespace probe

}  // namespace zelvio
