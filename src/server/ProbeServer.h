#pragma once
// The plain-HTTP probe port: on the loopback address only, it answers a
// page's GET of "/" exactly as the secure port does (PlainHttpAnswer: the
// same JSON, the same CORS headers) and nothing else. Browsers let secure
// pages fetch http://localhost, so a page whose browser does not trust the
// service's certificate still learns that the service runs and can say
// what to do ("zelvio -c", then restart the browser).
//
// Threads: Start and Stop on any one thread; the server's own thread runs
// every connection; Permission and OnLog are called there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/SiteLists.h"

namespace zelvio {

class TProbeServer {
 public:
  using TPermission = std::function<TSitePermission(const std::string& Origin)>;
  TProbeServer(uint16_t Port, TPermission Permission,
               std::function<void(const std::string&)> OnLog);
  // Stops and joins.
  ~TProbeServer();
  TProbeServer(const TProbeServer&) = delete;
  TProbeServer& operator=(const TProbeServer&) = delete;

  // Binds 127.0.0.1:Port (tried again every few seconds while it is taken)
  // and serves on its thread.
  void Start();
  void Stop();
  // The bound port once bound (useful with 0); 0 before.
  uint16_t Port() const { return BoundPort.load(); }

  // At most this many probes are served at once; each has this long.
  static constexpr size_t MaxConnections = 32;
  static constexpr std::chrono::milliseconds RequestTimeout{5000};

 private:
  struct TIo;
  const uint16_t ListenPort;
  const TPermission Permission;
  const std::function<void(const std::string&)> OnLog;
  std::atomic<uint16_t> BoundPort{0};
  std::unique_ptr<TIo> Io;
  std::thread Thread;
};

}  // namespace zelvio
