#pragma once
// Who is at the other end of a loopback connection. Declared here, defined
// in the platform layer (platform/linux/SocketOwner.cpp).
#include <cstdint>
#include <optional>

namespace zelvio {

// Any thread. The user id owning the socket at the other end of the
// connected TCP socket Fd, when that end is on this machine (a loopback
// address); nullopt when the peer is not local or the kernel cannot tell.
std::optional<uint32_t> LocalPeerOwner(int Fd);

// Any thread. True when the peer of the connected socket Fd is a loopback
// address (127.0.0.0/8, ::1, or an IPv4-mapped 127.x address).
bool PeerIsLoopback(int Fd);

// Any thread. The user id owning a TCP socket listening on Port of a
// loopback address (or of every address) of this machine; nullopt when none
// does or the kernel cannot tell.
std::optional<uint32_t> ListeningPortOwner(uint16_t Port);

}  // namespace zelvio
