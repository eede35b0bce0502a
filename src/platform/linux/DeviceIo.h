#pragma once
#ifndef ZELVIO_PLATFORM_BUILD
#error "a platform layer header: only zelvio_platform and the targets linking it may include it"
#endif
// Writing to a device descriptor opened with O_NONBLOCK, bounded in time:
// shared by the serial and the parallel port.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace zelvio {

// Writes every byte to Fd, continuing after short writes and waiting (poll,
// 100 ms at a time) while the device takes nothing. Returns 0, the errno of
// a failed write, ECANCELED when Cancelled (may be null) became true, or
// ETIMEDOUT when no byte was taken for StallLimit. A reader that went away
// gives EPIPE, never the signal SIGPIPE.
int WriteAll(int Fd, const void* Data, size_t Size, const std::atomic<bool>* Cancelled,
             std::optional<std::chrono::milliseconds> StallLimit);

// The text of a system error number.
const char* ErrorText(int Code);

}  // namespace zelvio
