#pragma once
// The port router of a machine shared by several users: it holds the
// service's port on the loopback addresses and hands each connection,
// unread, to the service of the user who made it.
//
// One thread, one poll loop. Services register over a Unix socket; the
// router takes the registering user from the socket's peer credentials
// (SO_PEERCRED) and the connecting user of each TCP connection from the
// kernel's socket diagnostics, and passes the socket with SCM_RIGHTS. It
// reads no byte of the traffic. A connection whose user has no registered
// service is closed.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelvio {

class TPortRouter {
 public:
  // Takes ownership of the listening sockets: TCP ones (the port) and Unix
  // stream ones (where services register), told apart by their family.
  explicit TPortRouter(std::vector<int> ListeningFds);
  ~TPortRouter();
  TPortRouter(const TPortRouter&) = delete;
  TPortRouter& operator=(const TPortRouter&) = delete;

  // Serves until Stop() (any thread) or a fatal error; returns the exit code.
  int Run();
  void Stop();

  // What happened, one line each (standard error by default).
  std::function<void(const std::string&)> Log;

 private:
  void AcceptConnection(int Listener);
  void AcceptRegistration(int Listener);
  void Drop(int Service);

  std::vector<int> Tcp, Unix;
  int Wake[2] = {-1, -1};
  // The registered service of each user, by its registration socket.
  std::map<uid_t, int> Services;
  std::atomic<bool> Stopping{false};
};

// The router's own protocol line, sent by a service when it registers.
inline const char* const RouterHello = "zelvio-register 1\n";

}  // namespace zelvio
