/*
 * Links the tests to a private CUPS server that an environment file describes. The path to that
 * file comes from ZELVIO_RIG_ENV; TCupsRig keeps its pairs for the tests, and
 * ApplyCupsRigEnvironment puts the client settings among them into this process. That call has to
 * come before the first CUPS request or tool, as both find the server through the environment.
 * Queues are changed by command-line tools run in a shell, while jobs are queried through libcups,
 * with JobAttributes beneath JobState and WaitForJobEnd.
 */
#include "support/CupsRig.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zelvio::test {

namespace {

// Unset, empty and naming no existing file all count as no rig. The pointer leads into the
// environment itself, so use it before that variable is changed.
const char* RigEnvFile() {
  const char* File = std::getenv("ZELVIO_RIG_ENV");
  return (File != nullptr && *File != '\0' && std::filesystem::exists(File)) ? File : nullptr;
}

// Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". Nothing is trimmed
// or unquoted.
std::vector<std::pair<std::string, std::string>> ReadEnvFile(const std::string& Path) {
  std::vector<std::pair<std::string, std::string>> Result;
  std::ifstream In(Path);
  std::string Line;
  while (std::getline(In, Line)) {
    auto Eq = Line.find('=');
    if (Eq == std::string::npos || Line.empty() || Line[0] == '#') continue;
    Result.emplace_back(Line.substr(0, Eq), Line.substr(Eq + 1));
  }
  return Result;
}

}  // namespace

bool TCupsRig::Available() { return RigEnvFile() != nullptr; }

const TCupsRig& TCupsRig::Get() {
  // Read once, at the first call. Without a rig the list stays empty and Value throws for every
  // name.
  static const TCupsRig Rig = [] {
    TCupsRig R;
    if (const char* File = RigEnvFile()) R.Values = ReadEnvFile(File);
    return R;
  }();
  return Rig;
}

std::string TCupsRig::Value(const std::string& Name) const {
  for (const auto& [Key, Val] : Values)
    if (Key == Name) return Val;
  throw std::runtime_error("the CUPS rig has no value " + Name);
}

int TCupsRig::Run(const std::string& CommandLine) const {
  // lpadmin often lives in /usr/sbin, which an ordinary user's PATH may lack.
  std::string Full = "PATH=\"$PATH:/usr/sbin\" " + CommandLine + " >/dev/null 2>&1";
  int Status = std::system(Full.c_str());
  // std::system returns a wait status, not an exit code. A shell ended by a signal, or one that
  // could not be started, gives -1.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string TCupsRig::AddRawQueue(const std::string& Name) const {
  std::string Device = Value("ZELVIO_RIG_RAW_DEVICE");
  // -E has to follow -p: there it enables the queue and lets it accept jobs, while in front it
  // would ask for encryption. Name stands in single quotes, so it must not contain one.
  if (Run("lpadmin -p '" + Name + "' -E -v '" + Device + "' -m raw") != 0)
    throw std::runtime_error("lpadmin could not add " + Name);
  return Name;
}

std::string TCupsRig::AddDriverQueue(const std::string& Name, const std::string& Model) const {
  std::string Device = Value("ZELVIO_RIG_RAW_DEVICE");
  if (Run("lpadmin -p '" + Name + "' -E -v '" + Device + "' -m '" + Model + "' 2>/dev/null") != 0)
    throw std::runtime_error("lpadmin could not add " + Name);
  return Name;
}

// The exit code is dropped, so removing a queue that is already gone passes quietly.
void TCupsRig::RemoveQueue(const std::string& Name) const { Run("lpadmin -x '" + Name + "'"); }

std::vector<std::string> TCupsRig::RawOutputFiles() const {
  std::vector<std::string> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(RawOut()))
    if (Entry.path().extension() == ".bin") Files.push_back(Entry.path().string());
  // The directory iterator promises no order; the paths are compared as text, so the order by age
  // rests on the file names.
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::string TCupsRig::KeptDocument(const std::string& Spool, const std::string& JobName) const {
  for (const auto& Entry : std::filesystem::directory_iterator(Spool)) {
    std::string Name = Entry.path().filename().string();
    auto Dash = Name.find('-');
    if (Dash == std::string::npos || Entry.path().extension() == ".prn") continue;
    // For "12-my-job.pdf" the stem is "12-my-job" and the first dash is at 2, which leaves
    // "my-job": dashes in the job name do no harm.
    if (Entry.path().stem().string().substr(Dash + 1) == JobName) return Entry.path().string();
  }
  return {};
}

void ApplyCupsRigEnvironment() {
  const char* File = RigEnvFile();
  if (File == nullptr) return;
  // Names with this prefix are meant for the tests and stay out of the environment. The others
  // replace what is set, unlike the two paths below, which keep a value given from outside.
  for (const auto& [Key, Val] : ReadEnvFile(File))
    if (Key.rfind("ZELVIO_RIG_", 0) != 0) setenv(Key.c_str(), Val.c_str(), 1);
  unsetenv("PRINTER");
  unsetenv("LPDEST");
  // The service's print path draws documents in the renderer this build made.
  setenv("ZELVIO_RENDERER", ZELVIO_BINARY_DIR "/zelvio-renderer", 0);
  // Its office conversions run the macro the build put beside the program.
  setenv("ZELVIO_OFFICE_MACRO", ZELVIO_BINARY_DIR "/office/Convert.bas", 0);
}

ipp_jstate_t JobState(int Id) {
  // Asked of the job itself: libcups's job list stops at the server's first
  // 500 jobs, and the rig keeps every job's history.
  ipp_t* Response = JobAttributes(Id);
  // IPP job states start at 3, so 0 is free to mean that no state was found.
  ipp_jstate_t State = static_cast<ipp_jstate_t>(0);
  if (Response != nullptr && ippGetStatusCode(Response) <= IPP_STATUS_OK_CONFLICTING)
    if (ipp_attribute_t* A = ippFindAttribute(Response, "job-state", IPP_TAG_ENUM))
      State = static_cast<ipp_jstate_t>(ippGetInteger(A, 0));
  ippDelete(Response);
  return State;
}

ipp_jstate_t WaitForJobEnd(int Id, std::chrono::milliseconds Timeout) {
  auto Until = std::chrono::steady_clock::now() + Timeout;
  ipp_jstate_t State = JobState(Id);
  // The states are ordered: pending, held, processing and stopped come before cancelled, aborted
  // and completed. A job that is not found ends the wait at once.
  while (State != 0 && State < IPP_JSTATE_CANCELED && std::chrono::steady_clock::now() < Until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    State = JobState(Id);
  }
  return State;
}

ipp_t* JobAttributes(int Id) {
  ipp_t* Request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char Uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, Uri, sizeof(Uri), "ipp", nullptr, "localhost", ippPort(),
                   "/jobs/%d", Id);
  ippAddString(Request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, Uri);
  // cupsDoRequest deletes the request itself. The answer can be null, which JobState checks before
  // reading it.
  return cupsDoRequest(CUPS_HTTP_DEFAULT, Request, "/");
}

}  // namespace zelvio::test
