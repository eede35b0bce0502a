#pragma once
// The renderer's sandbox: what a process that draws documents sent by
// strangers may still do. Declared here, implemented by the platform layer
// (prctl, seccomp through libseccomp, Landlock, resource limits).
//
// Threads: called by a single-threaded process on its only thread.
#include <cstdint>
#include <string>
#include <vector>

namespace zelvio {

// Loads what drawing needs before the sandbox closes: fontconfig's
// configuration and caches, the fonts of Pango's default families, the
// PDF engine's global state, the picture loaders. Later drawing then reads
// fonts only.
void WarmUpDrawingLibraries();

// First stage, right after start-up work: no new privileges, death with
// the parent (when ParentPid is no longer the parent, the process ends at
// once), no core files, and a seccomp filter that allows the system calls
// drawing needs: reading and writing descriptors it holds, opening files
// (which Landlock then limits), memory, time, threads and signals to
// itself; no socket creation, no exec, no new process, no ptrace. Throws
// std::runtime_error when a step fails.
void EnterRendererSandbox(int ParentPid);

struct TFileAccessRule {
  int Fd = -1;  // a file the process holds open (the document), or a folder
  bool MayTruncate = false;
};

// Second stage, before the first byte of a document is read: a Landlock
// rule set under which only the font folders and their configuration and
// caches (and each of Files) can be read, nothing written, no TCP, no
// signals to other processes; then the limits of its address space (the
// space in use now plus MemoryBytes) and of its CPU time (Seconds; SIGXCPU
// then SIGKILL a second later). Throws std::runtime_error when Landlock is
// not available or a step fails.
// With MoreDocuments the CPU limit stays open above its first allowance, so
// that AllowRendererCpuTime can give each further document its own.
void RestrictRendererFiles(const std::vector<TFileAccessRule>& Files, uint64_t MemoryBytes,
                           int CpuSeconds, bool MoreDocuments = false);

// A further document's CPU time: the time used so far plus Seconds, then
// SIGXCPU (the service's own clock ends a renderer that survives it).
void AllowRendererCpuTime(int Seconds);

// The folders a drawing process may read (fonts, their configuration and
// caches, the PDF engine's data), as RestrictRendererFiles uses them.
std::vector<std::string> FontReadFolders();

}  // namespace zelvio
