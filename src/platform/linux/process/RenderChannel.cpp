// The renderer's channel (a SOCK_SEQPACKET pair, descriptors passed with
// SCM_RIGHTS) and its process (posix_spawn with only descriptor 3 open
// beyond the standard three).
#include "core/RenderChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zelvio {

// ---- TRenderChannel

TRenderChannel::~TRenderChannel() { Close(); }

// Self-assignment is skipped because Close() would drop the very descriptor being moved. Other is
// left at -1, so its destructor has nothing to close and the descriptor keeps one owner.
TRenderChannel& TRenderChannel::operator=(TRenderChannel&& Other) noexcept {
  if (this != &Other) {
    Close();
    Fd = Other.Fd;
    Other.Fd = -1;
  }
  return *this;
}

void TRenderChannel::Close() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

// One call makes one packet: the type byte, then Size bytes of data. MaxPacket includes the type
// byte, so at most MaxPacket - 1 data bytes fit. A negative PassFd sends no descriptor; otherwise
// the kernel passes a duplicate and the caller still has its own to close.
bool TRenderChannel::Send(char Type, const void* Data, size_t Size, int PassFd) {
  if (Fd < 0 || Size + 1 > MaxPacket) return false;
  iovec Parts[2] = {{&Type, 1}, {const_cast<void*>(Data), Size}};
  msghdr Message{};
  Message.msg_iov = Parts;
  Message.msg_iovlen = Size > 0 ? 2 : 1;
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))];
  if (PassFd >= 0) {
    Message.msg_control = Control;
    Message.msg_controllen = sizeof(Control);
    cmsghdr* C = CMSG_FIRSTHDR(&Message);
    C->cmsg_level = SOL_SOCKET;
    C->cmsg_type = SCM_RIGHTS;
    C->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(C), &PassFd, sizeof(int));
  }
  for (;;) {
    // With MSG_NOSIGNAL a peer that has gone gives EPIPE, and so false, instead of a SIGPIPE that
    // could end the process.
    const ssize_t Sent = ::sendmsg(Fd, &Message, MSG_NOSIGNAL);
    if (Sent >= 0) return static_cast<size_t>(Sent) == Size + 1;
    if (errno != EINTR) return false;
  }
}

// A negative Wait skips the poll and goes straight to recvmsg; zero only checks for a packet
// already there. On rcPacket a ReceivedFd other than -1 belongs to the caller.
TRenderChannel::TReceive TRenderChannel::Receive(char& Type, std::string& Payload, int& ReceivedFd,
                                                 std::chrono::milliseconds Wait) {
  ReceivedFd = -1;
  if (Fd < 0) return rcClosed;
  if (Wait.count() >= 0) {
    pollfd P{Fd, POLLIN, 0};
    int Ready;
    do {
      Ready = ::poll(&P, 1, static_cast<int>(Wait.count()));
    } while (Ready < 0 && errno == EINTR);
    if (Ready == 0) return rcTimeout;
    if (Ready < 0) return rcClosed;
  }
  Payload.resize(MaxPacket);
  iovec Parts[2] = {{&Type, 1}, {Payload.data(), Payload.size()}};
  msghdr Message{};
  Message.msg_iov = Parts;
  Message.msg_iovlen = 2;
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))];
  Message.msg_control = Control;
  Message.msg_controllen = sizeof(Control);
  ssize_t Got;
  do {
    Got = ::recvmsg(Fd, &Message, MSG_CMSG_CLOEXEC);
  } while (Got < 0 && errno == EINTR);
  for (cmsghdr* C = CMSG_FIRSTHDR(&Message); Got > 0 && C != nullptr; C = CMSG_NXTHDR(&Message, C))
    if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_RIGHTS)
      std::memcpy(&ReceivedFd, CMSG_DATA(C), sizeof(int));
  // Send always includes a type byte, so zero bytes means that the peer closed. The control data
  // is read before this test so that a descriptor arriving with a cut packet is closed, not
  // leaked.
  if (Got <= 0 || (Message.msg_flags & MSG_TRUNC) != 0) {
    if (ReceivedFd >= 0) ::close(ReceivedFd);
    ReceivedFd = -1;
    Payload.clear();
    return rcClosed;
  }
  // Got counts the type byte: a 5-byte packet leaves 4 bytes of payload, a 1-byte packet an empty
  // one.
  Payload.resize(static_cast<size_t>(Got - 1));
  return rcPacket;
}

// ---- TRendererProcess

TRendererProcess::~TRendererProcess() {
  if (ChildPid > 0 && !Reaped) {
    Kill();
    Reap(std::chrono::milliseconds(0));
  }
}

// Args must begin with the program's path: it is not looked up in PATH, and at(0) throws on an
// empty list. An earlier child must be reaped first, since ChildPid is overwritten.
bool TRendererProcess::Start(const std::vector<std::string>& Args,
                             const std::vector<std::string>& Environment, std::string& Error) {
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Pair) != 0) {
    Error = std::strerror(errno);
    return false;
  }
  // Room for a drawn document's data in flight, so that the renderer and
  // the service hand over a burst at a time (the system may grant less).
  const int Buffer = 1 << 20;
  for (const int End : Pair) setsockopt(End, SOL_SOCKET, SO_SNDBUF, &Buffer, sizeof(Buffer));
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  posix_spawn_file_actions_init(&Actions);
  posix_spawnattr_init(&Attr);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy; everything above it is closed.
  posix_spawn_file_actions_adddup2(&Actions, Pair[1], TRenderChannel::ChildFd);
  posix_spawn_file_actions_addclosefrom_np(&Actions, TRenderChannel::ChildFd + 1);
  // A group of its own (the terminal's signals are not its), default
  // signal handling and an empty signal mask whatever the spawning thread has.
  sigset_t All, None;
  sigfillset(&All);
  sigemptyset(&None);
  posix_spawnattr_setsigdefault(&Attr, &All);
  posix_spawnattr_setsigmask(&Attr, &None);
  posix_spawnattr_setpgroup(&Attr, 0);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_USEVFORK);
  // These arrays only point into the strings of Args and Environment, which must stay unchanged
  // until posix_spawn returns.
  std::vector<char*> Argv, Envp;
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  for (const auto& E : Environment) Envp.push_back(const_cast<char*>(E.c_str()));
  Envp.push_back(nullptr);
  pid_t Pid = -1;
  const int Rc = posix_spawn(&Pid, Args.at(0).c_str(), &Actions, &Attr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  ::close(Pair[1]);
  // The parent's copy of the child's end is closed by now on both paths; while it stayed open,
  // Receive would not see the channel end when the child exits.
  if (Rc != 0) {
    ::close(Pair[0]);
    Error = std::strerror(Rc);
    return false;
  }
  ChildPid = Pid;
  Reaped = false;
  Result = {};
  Chan = TRenderChannel(Pair[0]);
  return true;
}

// The look may itself collect a finished child; its exit data then stays in Result for a later
// Reap.
bool TRendererProcess::Running() {
  if (ChildPid <= 0 || Reaped) return false;
  Reap(std::chrono::milliseconds(-1));
  return !Reaped;
}

// Once reaped, the process id may be given to another process, so no signal is sent then.
void TRendererProcess::Kill() {
  if (ChildPid > 0 && !Reaped) ::kill(ChildPid, SIGKILL);
}

// Looks every 2 ms until the child is collected. With a Wait of 100 ms, a child still running at
// the deadline gets SIGKILL, and the loop goes on until wait4 returns its status.
TRendererExit TRendererProcess::Reap(std::chrono::milliseconds Wait) {
  if (ChildPid <= 0 || Reaped) return Result;
  // A negative wait only looks: the process is left running.
  const bool LookOnly = Wait.count() < 0;
  const auto Deadline = std::chrono::steady_clock::now() + (LookOnly ? Wait.zero() : Wait);
  for (bool Killed = false;;) {
    int Status = 0;
    rusage Usage{};
    const pid_t Got = ::wait4(ChildPid, &Status, WNOHANG, &Usage);
    if (Got == ChildPid) {
      Reaped = true;
      Result.Exited = WIFEXITED(Status);
      Result.ExitCode = Result.Exited ? WEXITSTATUS(Status) : 0;
      Result.Signal = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
      Result.MaxRssKiB = Usage.ru_maxrss;
      return Result;
    }
    if (Got < 0 && errno != EINTR) {
      Reaped = true;  // not ours to wait for any more
      return Result;
    }
    if (LookOnly) return Result;
    // The deadline is tested after wait4, so even with a Wait of zero a child that had already
    // finished reports its own exit.
    if (!Killed && std::chrono::steady_clock::now() >= Deadline) {
      ::kill(ChildPid, SIGKILL);
      Killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace zelvio
