#pragma once
// Writing a whole file so that readers see either the old or the new
// content, never a half-written one, and a symbolic link at the name is
// replaced rather than followed.
#include <sys/types.h>

#include <string>

namespace zelvio {

// Writes Bytes to a new file beside Path with the given mode, flushes it to
// disk and renames it over Path. Throws std::runtime_error naming the file.
void WriteFileAtomically(const std::string& Path, const std::string& Bytes, mode_t Mode);

// The whole content of a file; throws std::runtime_error when it cannot be
// read.
std::string ReadWholeFile(const std::string& Path);

}  // namespace zelvio
