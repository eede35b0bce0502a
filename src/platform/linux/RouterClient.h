#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// A user's service registered with the machine's port router: it receives
// the connections of its own user, unread, instead of binding the port.
//
// Threads: one thread of its own connects, registers and receives; it
// reconnects every second while the router is away (the router may stop and
// start while services run). The destructor stops and joins it.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zelvio {

// The router's registration socket ("/run/zelvio-router.sock"; the
// environment's ZELVIO_ROUTER_SOCKET for tests). The router is in use when
// it exists.
std::string RouterSocketPath();
bool RouterInUse();

class TRouterClient {
 public:
  // OnConnection gets each accepted socket (its owner from then on), on the
  // client's thread; Log gets what happened.
  TRouterClient(std::string Path, std::function<void(int Fd)> OnConnection,
                std::function<void(const std::string&)> Log);
  ~TRouterClient();
  TRouterClient(const TRouterClient&) = delete;
  TRouterClient& operator=(const TRouterClient&) = delete;

  // Any thread. True while registered.
  bool Registered() const { return IsRegistered.load(); }

 private:
  void Run();
  // One registration, served until it breaks; false when it never started.
  bool Serve(int Socket);

  const std::string Path;
  std::function<void(int)> OnConnection;
  std::function<void(const std::string&)> Log;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> IsRegistered{false};
  int Wake[2] = {-1, -1};
  std::thread Thread;
};

}  // namespace zelvio
