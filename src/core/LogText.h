#pragma once
// Text that a page chose (request identifiers, origins, names, error texts
// built from them), made fit for a log line: at most a few dozen
// characters, so that a page cannot flood the log, with control characters
// escaped, so that it cannot forge lines.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelvio {

constexpr size_t LogTextLength = 64;

// The first Max bytes of Text (never cutting a UTF-8 sequence), followed by
// "…" when cut; bytes below 0x20 and 0x7F written as "\n", "\r", "\t" or
// "\xHH", a backslash as "\\".
std::string LogText(std::string_view Text, size_t Max = LogTextLength);

}  // namespace zelvio
