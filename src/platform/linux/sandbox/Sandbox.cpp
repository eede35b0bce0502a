// The renderer's sandbox on Linux: prctl (no new privileges, death with the
// parent), a seccomp allow-list through libseccomp, Landlock for files,
// TCP and signals, and resource limits for memory and CPU time.
#include "core/Sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/ScopeGuard.h"
#include "core/UniqueFd.h"

namespace zelvio {

namespace {

std::runtime_error Failure(const std::string& Step, int Error) {
  return std::runtime_error("Sandbox: " + Step + ": " + std::strerror(Error));
}

// ---- Landlock, with the kernel's interface spelled out here: the
// distribution's headers may be older than the running kernel.

constexpr uint64_t LlExecute = 1ull << 0, LlWriteFile = 1ull << 1, LlReadFile = 1ull << 2,
                   LlReadDir = 1ull << 3, LlTruncate = 1ull << 14;
constexpr uint64_t LlNetBindTcp = 1ull << 0, LlNetConnectTcp = 1ull << 1;
constexpr uint64_t LlScopeAbstractUnix = 1ull << 0, LlScopeSignal = 1ull << 1;
constexpr uint32_t LlCreateRulesetVersion = 1u << 0;
constexpr int LlRulePathBeneath = 1;

struct TLandlockRulesetAttr {
  uint64_t HandledAccessFs = 0;
  uint64_t HandledAccessNet = 0;
  uint64_t Scoped = 0;
};

struct __attribute__((packed)) TLandlockPathBeneath {
  uint64_t AllowedAccess = 0;
  int32_t ParentFd = -1;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

long LandlockAbi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LlCreateRulesetVersion);
}

// Every file system right the kernel's Landlock knows: those not granted
// by a rule are denied.
uint64_t HandledFsRights(long Abi) {
  uint64_t Rights = (1ull << 13) - 1;  // ABI 1: execute .. make symlink
  if (Abi >= 2) Rights |= 1ull << 13;  // refer
  if (Abi >= 3) Rights |= LlTruncate;  // truncate
  if (Abi >= 5) Rights |= 1ull << 15;  // ioctl on devices
  return Rights;
}

void AddRule(int Ruleset, int Fd, uint64_t Rights) {
  TLandlockPathBeneath Rule;
  Rule.AllowedAccess = Rights;
  Rule.ParentFd = Fd;
  if (syscall(SYS_landlock_add_rule, Ruleset, LlRulePathBeneath, &Rule, 0) != 0)
    throw Failure("Landlock rule", errno);
}

// The address space in use now, in bytes (first field of statm, in pages).
uint64_t AddressSpaceInUse() {
  std::ifstream Statm("/proc/self/statm");
  uint64_t Pages = 0;
  Statm >> Pages;
  return Pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string EnvOr(const char* Name, const std::string& Fallback) {
  const char* V = std::getenv(Name);
  return V != nullptr && *V != '\0' ? std::string(V) : Fallback;
}

// ---- seccomp

void Allow(scmp_filter_ctx Ctx, int Syscall) {
  if (Syscall < 0) return;  // not a system call of this architecture
  if (const int Rc = seccomp_rule_add(Ctx, SCMP_ACT_ALLOW, Syscall, 0); Rc != 0)
    throw Failure("seccomp rule", -Rc);
}

void AllowWhenArg(scmp_filter_ctx Ctx, int Syscall, unsigned Arg, uint64_t Value) {
  if (const int Rc =
          seccomp_rule_add(Ctx, SCMP_ACT_ALLOW, Syscall, 1, SCMP_CMP(Arg, SCMP_CMP_EQ, Value));
      Rc != 0)
    throw Failure("seccomp rule", -Rc);
}

}  // namespace

std::vector<std::string> FontReadFolders() {
  const std::string Home = EnvOr("HOME", "/nonexistent");
  const std::string Data = EnvOr("XDG_DATA_HOME", Home + "/.local/share");
  const std::string Cache = EnvOr("XDG_CACHE_HOME", Home + "/.cache");
  const std::string Config = EnvOr("XDG_CONFIG_HOME", Home + "/.config");
  return {"/etc/fonts",
          "/usr/share/fonts",
          "/usr/local/share/fonts",
          "/usr/share/fontconfig",
          "/var/cache/fontconfig",
          "/usr/share/poppler",
          Data + "/fonts",
          Home + "/.fonts",
          Cache + "/fontconfig",
          Config + "/fontconfig"};
}

void EnterRendererSandbox(int ParentPid) {
  // Death with the service; a service that is already gone ends us now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) throw Failure("parent death signal", errno);
  if (ParentPid > 0 && ::getppid() != ParentPid) ::_exit(1);
  const rlimit NoCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &NoCore);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw Failure("no new privileges", errno);

  // Everything not listed fails with EPERM: sockets cannot be created,
  // programs not run, no process made, nothing traced.
  scmp_filter_ctx Ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (Ctx == nullptr) throw std::runtime_error("Sandbox: seccomp is not available");
  const TScopeGuard Release([Ctx] { seccomp_release(Ctx); });
  static const int Allowed[] = {
      // descriptors it holds: the channel, the document, fonts
      SCMP_SYS(read),
      SCMP_SYS(write),
      SCMP_SYS(readv),
      SCMP_SYS(writev),
      SCMP_SYS(pread64),
      SCMP_SYS(lseek),
      SCMP_SYS(close),
      SCMP_SYS(fcntl),
      SCMP_SYS(dup),
      SCMP_SYS(dup3),
      SCMP_SYS(fadvise64),
      SCMP_SYS(ftruncate),
      SCMP_SYS(sendmsg),
      SCMP_SYS(recvmsg),
      SCMP_SYS(sendto),
      SCMP_SYS(recvfrom),
      SCMP_SYS(shutdown),
      SCMP_SYS(getsockopt),
      SCMP_SYS(poll),
      SCMP_SYS(ppoll),
      SCMP_SYS(pipe2),
      SCMP_SYS(eventfd2),
      // files, which Landlock limits to fonts and the document
      SCMP_SYS(open),
      SCMP_SYS(openat),
      SCMP_SYS(stat),
      SCMP_SYS(lstat),
      SCMP_SYS(fstat),
      SCMP_SYS(newfstatat),
      SCMP_SYS(statx),
      SCMP_SYS(statfs),
      SCMP_SYS(fstatfs),
      SCMP_SYS(access),
      SCMP_SYS(faccessat),
      SCMP_SYS(faccessat2),
      SCMP_SYS(readlink),
      SCMP_SYS(readlinkat),
      SCMP_SYS(getdents64),
      SCMP_SYS(getcwd),
      SCMP_SYS(truncate),
      SCMP_SYS(umask),
      // memory
      SCMP_SYS(brk),
      SCMP_SYS(mmap),
      SCMP_SYS(munmap),
      SCMP_SYS(mremap),
      SCMP_SYS(mprotect),
      SCMP_SYS(madvise),
      SCMP_SYS(mincore),
      // time, identity, scheduling
      SCMP_SYS(clock_gettime),
      SCMP_SYS(clock_getres),
      SCMP_SYS(clock_nanosleep),
      SCMP_SYS(nanosleep),
      SCMP_SYS(gettimeofday),
      SCMP_SYS(time),
      SCMP_SYS(getpid),
      SCMP_SYS(gettid),
      SCMP_SYS(getppid),
      SCMP_SYS(getuid),
      SCMP_SYS(geteuid),
      SCMP_SYS(getgid),
      SCMP_SYS(getegid),
      SCMP_SYS(getresuid),
      SCMP_SYS(getresgid),
      SCMP_SYS(getgroups),
      SCMP_SYS(uname),
      SCMP_SYS(sysinfo),
      SCMP_SYS(sched_yield),
      SCMP_SYS(sched_getaffinity),
      SCMP_SYS(getrandom),
      SCMP_SYS(futex),
      SCMP_SYS(set_robust_list),
      SCMP_SYS(rseq),
      SCMP_SYS(restart_syscall),
      SCMP_SYS(getrlimit),
      SCMP_SYS(setrlimit),
      SCMP_SYS(getrusage),
      // signals to itself
      SCMP_SYS(rt_sigaction),
      SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigreturn),
      SCMP_SYS(sigaltstack),
      SCMP_SYS(exit),
      SCMP_SYS(exit_group),
      // the second stage
      SCMP_SYS(landlock_create_ruleset),
      SCMP_SYS(landlock_add_rule),
      SCMP_SYS(landlock_restrict_self),
  };
  for (const int Syscall : Allowed) Allow(Ctx, Syscall);
  // Threads (Pango loads fontconfig on one), never a process: clone only
  // with CLONE_THREAD; clone3, whose flags a filter cannot read, is
  // reported missing so that the C library falls back to clone.
  if (const int Rc = seccomp_rule_add(Ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                      SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
      Rc != 0)
    throw Failure("seccomp rule", -Rc);
  if (const int Rc = seccomp_rule_add(Ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); Rc != 0)
    throw Failure("seccomp rule", -Rc);
  // Limits of its own process only; signals to itself only (abort).
  AllowWhenArg(Ctx, SCMP_SYS(prlimit64), 0, 0);
  const auto Self = static_cast<uint64_t>(::getpid());
  AllowWhenArg(Ctx, SCMP_SYS(tgkill), 0, Self);
  AllowWhenArg(Ctx, SCMP_SYS(kill), 0, Self);
  // Terminal and readiness queries that libraries make of descriptors.
  AllowWhenArg(Ctx, SCMP_SYS(ioctl), 1, TCGETS);
  AllowWhenArg(Ctx, SCMP_SYS(ioctl), 1, FIONREAD);
  // Naming of threads and memory areas (glibc, sanitizers).
  for (const uint64_t Option : {uint64_t{PR_SET_NAME}, uint64_t{PR_GET_NAME},
                                uint64_t{PR_GET_DUMPABLE}, uint64_t{0x53564d41} /* PR_SET_VMA */})
    AllowWhenArg(Ctx, SCMP_SYS(prctl), 0, Option);
  if (const int Rc = seccomp_load(Ctx); Rc != 0) throw Failure("seccomp filter", -Rc);
}

void RestrictRendererFiles(const std::vector<TFileAccessRule>& Files, uint64_t MemoryBytes,
                           int CpuSeconds, bool MoreDocuments) {
  const long Abi = LandlockAbi();
  if (Abi < 1) throw std::runtime_error("Sandbox: Landlock is not available in this kernel");
  TLandlockRulesetAttr Attr;
  Attr.HandledAccessFs = HandledFsRights(Abi);
  size_t AttrSize = sizeof(uint64_t);
  if (Abi >= 4) {
    Attr.HandledAccessNet = LlNetBindTcp | LlNetConnectTcp;
    AttrSize = 2 * sizeof(uint64_t);
  }
  if (Abi >= 6) {
    Attr.Scoped = LlScopeAbstractUnix | LlScopeSignal;
    AttrSize = sizeof(Attr);
  }
  const TUniqueFd Ruleset(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &Attr, AttrSize, 0)));
  if (!Ruleset) throw Failure("Landlock rule set", errno);
  for (const std::string& Folder : FontReadFolders()) {
    const TUniqueFd Dir(::open(Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!Dir) continue;  // a folder this machine does not have
    AddRule(Ruleset.Get(), Dir.Get(), LlReadFile | LlReadDir);
  }
  for (const TFileAccessRule& File : Files) {
    uint64_t Rights = LlReadFile;
    if (File.MayTruncate && Abi >= 3) Rights |= LlTruncate;
    AddRule(Ruleset.Get(), File.Fd, Rights);
  }
  const uint64_t InUse = AddressSpaceInUse();
  if (syscall(SYS_landlock_restrict_self, Ruleset.Get(), 0) != 0)
    throw Failure("Landlock restriction", errno);
  (void)LlExecute;
  (void)LlWriteFile;

  // The address space it has now plus the document's allowance; CPU time
  // with a second's grace between SIGXCPU and SIGKILL.
  if (MemoryBytes > 0) {
    const rlimit Memory{InUse + MemoryBytes, InUse + MemoryBytes};
    if (::setrlimit(RLIMIT_AS, &Memory) != 0) throw Failure("memory limit", errno);
  }
  if (CpuSeconds > 0) {
    const rlimit Cpu{static_cast<rlim_t>(CpuSeconds),
                     MoreDocuments ? RLIM_INFINITY : static_cast<rlim_t>(CpuSeconds) + 1};
    if (::setrlimit(RLIMIT_CPU, &Cpu) != 0) throw Failure("CPU limit", errno);
  }
}

void AllowRendererCpuTime(int Seconds) {
  if (Seconds <= 0) return;
  rusage Usage{};
  if (::getrusage(RUSAGE_SELF, &Usage) != 0) throw Failure("CPU time", errno);
  // Whole seconds used, rounded up: the allowance is never shorter.
  const rlim_t Used = static_cast<rlim_t>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) + 1;
  rlimit Cpu{};
  if (::getrlimit(RLIMIT_CPU, &Cpu) != 0) throw Failure("CPU limit", errno);
  Cpu.rlim_cur = std::min(Cpu.rlim_max, Used + static_cast<rlim_t>(Seconds));
  if (::setrlimit(RLIMIT_CPU, &Cpu) != 0) throw Failure("CPU limit", errno);
}

}  // namespace zelvio
