/*
 * Keeps one running instance per user by holding an abstract Unix socket name, and answers status
 * requests over the same socket. Claim probes and binds the name, Serve then attaches the socket
 * to a GLib context, and from there Accept and the callbacks of each caller run in that context's
 * loop. QueryStatus is the client side, used from another process. Both sides compare the peer's
 * user id with their own, because abstract names are shared between users and have no file
 * permissions.
 */
#include "app/SingleInstance.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/EventLog.h"

namespace zelvio {

namespace {

// The abstract address of Name: a NUL, then the name (not NUL-terminated).
socklen_t AbstractAddress(const std::string& Name, sockaddr_un& Address) {
  std::memset(&Address, 0, sizeof Address);
  Address.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading NUL; a longer name is cut to fit.
  const size_t Length = std::min(Name.size(), sizeof Address.sun_path - 1);
  std::memcpy(Address.sun_path + 1, Name.data(), Length);
  // The length must be exact, since every byte it covers belongs to an abstract name: "abc" gives
  // the path offset + 1 + 3. Passing the whole structure's size would name a different endpoint.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Length);
}

}  // namespace

TSingleInstance::TSingleInstance(std::string EndpointName) : Name(std::move(EndpointName)) {}

// A caller of the endpoint: its request is read without blocking the main
// thread, and it is closed after the answer, at its end, or after 2 s.
struct TSingleInstance::TCaller {
  TSingleInstance* Owner = nullptr;
  int Fd = -1;
  std::string Request;
  GSource* Read = nullptr;
  GSource* Timer = nullptr;
};

// Frees Caller, so a callback that calls this must not touch it afterwards. The sources are
// destroyed before the descriptor is closed, so the loop never watches a closed or reused number.
void TSingleInstance::EndCaller(TCaller* Caller) {
  Callers.erase(Caller);
  for (GSource* Source : {Caller->Read, Caller->Timer})
    if (Source != nullptr) {
      g_source_destroy(Source);
      g_source_unref(Source);
    }
  close(Caller->Fd);
  delete Caller;
}

gboolean TSingleInstance::Accept(gint Listening, GIOCondition, gpointer Data) {
  auto* Self = static_cast<TSingleInstance*>(Data);
  // The new descriptor does not inherit the listener's flags on Linux, so both are asked for
  // again.
  const int Fd = accept4(Listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (Fd < 0) return G_SOURCE_CONTINUE;
  // Only this user's programs are answered.
  ucred Peer{};
  socklen_t PeerLength = sizeof Peer;
  // While OnStatus is empty there is nothing to answer with, and callers are closed straight away.
  if (!Self->OnStatus || getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &PeerLength) != 0 ||
      Peer.uid != geteuid()) {
    close(Fd);
    return G_SOURCE_CONTINUE;
  }
  auto* Caller = new TCaller{Self, Fd};
  Self->Callers.insert(Caller);
  Caller->Read = g_unix_fd_source_new(Fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(
      Caller->Read, G_SOURCE_FUNC(+[](gint Fd, GIOCondition, gpointer Data) -> gboolean {
        auto* C = static_cast<TCaller*>(Data);
        char Buf[64];
        const ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
        if (N < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
        if (N > 0) C->Request.append(Buf, static_cast<size_t>(N));
        // A request may come in pieces, such as "sta" and then "tus\n", so reading goes on until a
        // newline or 64 bytes. End of stream or an error falls through and ends the caller.
        if (N > 0 && C->Request.find('\n') == std::string::npos && C->Request.size() < 64)
          return G_SOURCE_CONTINUE;
        if (C->Request == "status\n") {
          const std::string Answer = C->Owner->OnStatus() + "\n";
          // Small enough for the socket's buffer; a caller that does not
          // read loses it.
          (void)send(Fd, Answer.data(), Answer.size(), MSG_NOSIGNAL);
        }
        C->Owner->EndCaller(C);
        return G_SOURCE_REMOVE;
      }),
      Caller, nullptr);
  g_source_attach(Caller->Read, Self->WatchContext);
  // Whichever of the two sources ends the caller first also removes the other, through EndCaller.
  Caller->Timer = g_timeout_source_new(2000);
  g_source_set_callback(
      Caller->Timer,
      +[](gpointer Data) -> gboolean {
        auto* C = static_cast<TCaller*>(Data);
        C->Owner->EndCaller(C);
        return G_SOURCE_REMOVE;
      },
      Caller, nullptr);
  g_source_attach(Caller->Timer, Self->WatchContext);
  return G_SOURCE_CONTINUE;
}

// Tries the names in the order Claim does and returns the first non-empty answer without its
// newline. No value means that no instance of this user answered in time.
std::optional<std::string> TSingleInstance::QueryStatus(std::chrono::milliseconds Timeout) const {
  for (const std::string& Candidate : {Name, Name + "." + std::to_string(geteuid())}) {
    const int Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) return std::nullopt;
    sockaddr_un Address;
    const socklen_t Length = AbstractAddress(Candidate, Address);
    ucred Peer{};
    socklen_t PeerLength = sizeof Peer;
    if (connect(Socket, reinterpret_cast<sockaddr*>(&Address), Length) != 0 ||
        getsockopt(Socket, SOL_SOCKET, SO_PEERCRED, &Peer, &PeerLength) != 0 ||
        Peer.uid != geteuid()) {
      close(Socket);
      continue;
    }
    std::string Answer;
    const char Request[] = "status\n";
    // The size less one leaves out the terminating NUL; the serving side compares the request with
    // exactly "status\n".
    if (send(Socket, Request, sizeof Request - 1, MSG_NOSIGNAL) ==
        static_cast<ssize_t>(sizeof Request - 1)) {
      // One deadline covers the whole answer from this endpoint, however many pieces it comes in.
      const auto Deadline = std::chrono::steady_clock::now() + Timeout;
      for (;;) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Deadline - std::chrono::steady_clock::now());
        pollfd P{Socket, POLLIN, 0};
        // Left is tested first because poll takes a negative timeout as no limit.
        if (Left.count() <= 0 || poll(&P, 1, static_cast<int>(Left.count())) <= 0) break;
        char Buf[512];
        const ssize_t N = recv(Socket, Buf, sizeof Buf, 0);
        // The serving side closes after its answer, so end of stream marks the answer as complete.
        if (N <= 0) break;
        Answer.append(Buf, static_cast<size_t>(N));
      }
    }
    close(Socket);
    if (!Answer.empty()) {
      if (Answer.back() == '\n') Answer.pop_back();
      return Answer;
    }
  }
  return std::nullopt;
}

TSingleInstance::~TSingleInstance() {
  while (!Callers.empty()) EndCaller(*Callers.begin());
  if (Watch != 0) {
    // The source is looked up in its own context, as g_source_remove would search just the default
    // one.
    if (GSource* Source = g_main_context_find_source_by_id(WatchContext, Watch))
      g_source_destroy(Source);
    g_main_context_unref(WatchContext);
  }
  // Closing the socket frees the abstract name at once; there is no file to delete.
  if (Fd >= 0) close(Fd);
}

std::string TSingleInstance::EndpointName(const std::string& ExePath) {
  return "tuniqueinstance_" + std::filesystem::path(ExePath).filename().string();
}

// Connecting needs only a listening socket, not an accept, so an instance whose main loop is not
// yet running is found too. Unreadable credentials count as another user's.
TSingleInstance::TProbe TSingleInstance::Probe(const std::string& Candidate) const {
  const int Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Socket < 0) return pbNobody;
  sockaddr_un Address;
  const socklen_t Length = AbstractAddress(Candidate, Address);
  TProbe Result = pbNobody;
  if (connect(Socket, reinterpret_cast<sockaddr*>(&Address), Length) == 0) {
    // The credentials the listener had when it started listening.
    ucred Peer{};
    socklen_t PeerLength = sizeof Peer;
    if (getsockopt(Socket, SOL_SOCKET, SO_PEERCRED, &Peer, &PeerLength) == 0)
      Result = Peer.uid == geteuid() ? pbThisUser : pbOtherUser;
    else
      Result = pbOtherUser;
  }
  close(Socket);
  return Result;
}

int TSingleInstance::Bind(const std::string& Candidate) const {
  // Non-blocking, so that Accept cannot stall the loop when a caller has gone before it is taken.
  const int Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Socket < 0) return -1;
  sockaddr_un Address;
  const socklen_t Length = AbstractAddress(Candidate, Address);
  if (bind(Socket, reinterpret_cast<sockaddr*>(&Address), Length) != 0 || listen(Socket, 16) != 0) {
    // Claim decides by errno, which close could overwrite.
    const int Error = errno;
    close(Socket);
    errno = Error;
    return -1;
  }
  return Socket;
}

// False means that this user already has an instance. True means go on, which includes the cases
// where no name could be held; Fd then stays -1 and Serve does nothing.
bool TSingleInstance::Claim() {
  const std::string UserName = Name + "." + std::to_string(geteuid());
  // A name that is bound but not yet listening (an instance starting at
  // this moment) answers nobody for a short while: look again.
  for (int Attempt = 0; Attempt < 50; ++Attempt) {
    // Both names are probed before either is bound. An earlier instance may have taken UserName
    // while another user held Name; if Name is free by now, binding it unchecked would start a
    // second instance.
    if (Probe(Name) == pbThisUser || Probe(UserName) == pbThisUser) return false;
    bool Settled = true;
    for (const std::string& Candidate : {Name, UserName}) {
      const int Socket = Bind(Candidate);
      if (Socket >= 0) {
        Fd = Socket;
        Held = Candidate;
        return true;
      }
      // Any error but a taken name would not pass by waiting, so the program runs without the
      // check.
      if (errno != EADDRINUSE) {
        ProcessLog().Warning("Single-instance endpoint \"" + Candidate +
                             "\" unavailable: " + std::strerror(errno));
        return true;
      }
      const TProbe Holder = Probe(Candidate);
      if (Holder == pbThisUser) return false;
      if (Holder == pbNobody) {
        Settled = false;
        break;
      }
      // Another user's instance: try this user's own name.
    }
    if (Settled) {
      ProcessLog().Warning("Single-instance endpoints \"" + Name + "\" and \"" + UserName +
                           "\" are held by other users; running without the check.");
      return true;
    }
    // 50 rounds of 20 ms give a starting instance about a second to begin listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ProcessLog().Warning("Single-instance endpoint \"" + Name +
                       "\" does not answer; running without the check.");
  return true;
}

void TSingleInstance::Serve(GMainContext* Context) {
  // Does nothing without a held endpoint, or when already serving.
  if (Fd < 0 || Watch != 0) return;
  WatchContext = g_main_context_ref(Context != nullptr ? Context : g_main_context_default());
  GSource* Source = g_unix_fd_source_new(Fd, G_IO_IN);
  g_source_set_callback(Source, G_SOURCE_FUNC(&TSingleInstance::Accept), this, nullptr);
  Watch = g_source_attach(Source, WatchContext);
  // The context holds its own reference to the source; Watch is enough to find it again in the
  // destructor.
  g_source_unref(Source);
}

}  // namespace zelvio
