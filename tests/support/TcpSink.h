#pragma once
// A TCP printer for tests and benchmarks: listens on a free loopback port
// and collects (or only counts) what every connection sends.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zelvio::test {

class TTcpSink {
 public:
  // Keep: whether the bytes are kept (Bytes) or only counted (Count).
  explicit TTcpSink(bool Keep = true);
  ~TTcpSink();
  TTcpSink(const TTcpSink&) = delete;
  TTcpSink& operator=(const TTcpSink&) = delete;

  uint16_t Port() const { return BoundPort; }
  std::string Bytes();
  uint64_t Count() const { return Received; }
  int Connections() const { return Ended; }

 private:
  const bool KeepBytes;
  int Fd = -1;
  uint16_t BoundPort = 0;
  std::mutex Lock;
  std::string Kept;
  std::atomic<uint64_t> Received{0};
  std::atomic<int> Ended{0};
  std::thread Thread;
};

}  // namespace zelvio::test
