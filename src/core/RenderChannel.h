#pragma once
// A renderer process and the channel to it: a connected pair of packet
// sockets (each message one packet, at most MaxPacket bytes, optionally
// carrying a file descriptor). The renderer inherits its end as
// descriptor 3. Declared here, implemented by the platform layer.
//
// Threads: one thread uses a channel at a time.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvio {

class TRenderChannel {
 public:
  static constexpr size_t MaxPacket = 128 * 1024;
  // The renderer's end of the channel.
  static constexpr int ChildFd = 3;

  TRenderChannel() = default;
  explicit TRenderChannel(int SocketFd) : Fd(SocketFd) {}
  ~TRenderChannel();
  TRenderChannel(TRenderChannel&& Other) noexcept : Fd(Other.Fd) { Other.Fd = -1; }
  TRenderChannel& operator=(TRenderChannel&& Other) noexcept;
  TRenderChannel(const TRenderChannel&) = delete;
  TRenderChannel& operator=(const TRenderChannel&) = delete;

  bool Valid() const { return Fd >= 0; }
  // One packet: a type byte and the payload; with PassFd >= 0 that
  // descriptor travels along. False when the other end has gone.
  bool Send(char Type, const void* Data, size_t Size, int PassFd = -1);
  bool Send(char Type, const std::string& Payload, int PassFd = -1) {
    return Send(Type, Payload.data(), Payload.size(), PassFd);
  }

  enum TReceive { rcPacket, rcTimeout, rcClosed };
  // Waits at most Wait (forever when negative) for the next packet. A
  // descriptor that came along is in ReceivedFd (owned by the caller),
  // else -1.
  TReceive Receive(char& Type, std::string& Payload, int& ReceivedFd,
                   std::chrono::milliseconds Wait = std::chrono::milliseconds(-1));
  void Close();

 private:
  int Fd = -1;
};

// How a renderer process ended.
struct TRendererExit {
  bool Exited = false;  // ended by exit(); ExitCode is its status
  int ExitCode = 0;
  int Signal = 0;         // the signal that ended it, else 0
  int64_t MaxRssKiB = 0;  // its peak resident memory
};

// A started renderer program with its channel.
class TRendererProcess {
 public:
  TRendererProcess() = default;
  ~TRendererProcess();  // kills and reaps a renderer still running
  TRendererProcess(const TRendererProcess&) = delete;
  TRendererProcess& operator=(const TRendererProcess&) = delete;

  // Starts Args (Args[0] is the program's path) in a process group of its
  // own with the other end of the channel as descriptor 3, standard input
  // and output on /dev/null, standard error shared, no other descriptor,
  // and only Environment. False with Error set when it cannot be started.
  bool Start(const std::vector<std::string>& Args, const std::vector<std::string>& Environment,
             std::string& Error);
  int Pid() const { return ChildPid; }
  TRenderChannel& Channel() { return Chan; }
  // Whether it still runs (not yet reaped).
  bool Running();
  // Ends it with SIGKILL (when it still runs).
  void Kill();
  // Waits at most Wait for it to end (reaping it), then kills it and
  // waits. Idempotent: the first result is kept.
  TRendererExit Reap(std::chrono::milliseconds Wait);

 private:
  int ChildPid = -1;
  bool Reaped = false;
  TRendererExit Result;
  TRenderChannel Chan;
};

}  // namespace zelvio
