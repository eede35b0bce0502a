#!/usr/bin/env python3
"""Fails when a source file under src/ crosses a line the layout draws
(ARCHITECTURE.md, "What the build checks"):

- an include of one of our headers from a folder that may not use it, read
  after the path is normalised ("..", "./") and followed through the headers
  it includes in turn (a header a folder includes must not bring in a folder
  it may not use);
- a forward declaration of a class that a folder it may not use defines;
- in the folders of zelvio_core, a system header that is not on the folder's
  allow-list;
- a platform header without the guard that stops other targets compiling it.

  check-layers.py [--root SRC]   # default: the src/ folder beside scripts/

Messages go to standard error, one per line; the exit status is 1 when there
is any.
"""

import argparse
import fnmatch
import os
import posixpath
import re
import sys
from collections import deque

# Each folder of ours and the folders it may use besides itself.
LAYERS = {
    "core": [],
    "certs": ["core"],
    "server": ["core", "certs"],
    "messaging": ["core", "certs", "server"],
    "printers": ["core", "messaging"],
    "devices": ["core", "messaging"],
    "printjobs": ["core", "messaging", "printers", "devices"],
    "platform/linux": ["core", "certs", "server", "messaging", "printers", "devices", "printjobs"],
    "app/gtk": ["core", "certs", "server", "messaging"],
    "app": ["core", "certs", "server", "messaging", "printers", "devices", "printjobs",
            "platform/linux", "app/gtk"],
    # The renderer program: the file kinds, drawn with the platform's decoders.
    "renderer": ["core", "messaging", "printers", "devices", "printjobs", "platform/linux"],
    # The port router program: its own loop and the socket owner look-up.
    "router": ["core"],
}

# Headers the build writes (build/generated), which every folder may include.
GENERATED = {"Version.h"}

# The C++ standard library (with the C library's <cxxx> forms): every folder.
STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat
charconv chrono cinttypes climits clocale cmath codecvt compare complex concepts
condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib
cstring ctime cuchar cwchar cwctype deque exception execution filesystem format
forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
istream iterator latch limits list locale map memory memory_resource mutex new
numbers numeric optional ostream queue random ranges ratio regex scoped_allocator
semaphore set shared_mutex source_location span sstream stack stdexcept stop_token
streambuf string string_view syncstream system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector
version
""".split())

# What else each folder of zelvio_core may include, as fnmatch patterns. The
# folders of the platform layer, the desktop and the program may include any
# system header. A header missing here is added to the folder that needs it,
# if the folder may depend on that library (ARCHITECTURE.md).
_FILES = ["unistd.h", "fcntl.h", "sys/stat.h", "sys/types.h"]  # plain POSIX files
_JSON = ["nlohmann/*"]
_DRAWING = ["cairo.h", "cairo-*.h", "pango/*"]
SYSTEM = {
    "core": _FILES + _JSON + ["sys/resource.h", "pthread.h", "tinyxml2.h", "dirent.h",
                              "sys/file.h"],
    "certs": _FILES + _JSON + ["openssl/*", "arpa/inet.h"],
    "server": _FILES + _JSON + ["openssl/*", "boost/asio.hpp", "boost/asio/*", "boost/beast.hpp",
                                "boost/beast/*", "sys/socket.h", "netinet/in.h", "poll.h"],
    "messaging": _FILES + _JSON + ["openssl/*"],
    "printers": _FILES + _JSON + _DRAWING,
    "devices": _FILES + _JSON,
    "printjobs": _FILES + _JSON + _DRAWING + ["zip.h", "boost/asio.hpp", "boost/asio/*",
                                              "signal.h", "poll.h", "sys/socket.h", "sys/wait.h"],
}

PLATFORM = "platform/linux"
# Every header of the platform layer starts with this guard (ZELVIO_PLATFORM_BUILD
# is defined for the targets that link the platform layer).
PLATFORM_GUARD = re.compile(r"^\s*#\s*ifndef\s+ZELVIO_PLATFORM_BUILD\s*\n\s*#\s*error\b", re.M)


def folder_of(path):
    for nested in ("platform/linux", "app/gtk"):
        if path.startswith(nested + "/"):
            return nested
    head = path.split("/", 1)[0]
    return head if "/" in path else ""


def strip_comments(text):
    """The text with comments blanked (newlines kept) and, in a second copy,
    string and character literals emptied as well."""
    keep, code = [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            keep.append(" " * (j - i)), code.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank = re.sub(r"[^\n]", " ", text[i:j])
            keep.append(blank), code.append(blank)
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A raw string: R"delim( ... )delim" (with any encoding prefix).
            raw = c == '"' and re.search(r"(?:u8|u|U|L)?R$", text[max(0, i - 3):i])
            if raw:
                delim = text[i + 1:text.find("(", i)]
                j = text.find(")" + delim + '"', i)
                j = n if j < 0 else j + len(delim) + 2
            else:
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                j = min(j + 1, n)
            keep.append(text[i:j])
            code.append(c + re.sub(r"[^\n]", "", text[i + 1:j - 1]) + c)
            i = j
        else:
            keep.append(c), code.append(c)
            i += 1
    return "".join(keep), "".join(code)


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]*)[>"]', re.M)
TOKEN = re.compile(r"[A-Za-z_]\w*|::|\[\[|\]\]|[{}();:<>,=\[\]]|\"\"|'[^']*'|\S")
KEYS = {"class", "struct", "union"}


def declarations(code):
    """The class names a file forward-declares and defines at namespace
    scope: two lists of (name, line)."""
    # Preprocessor lines say nothing about scopes.
    code = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: "\n" * m.group(0).count("\n"), code,
                  flags=re.M)
    tokens, lines = [], []
    for m in TOKEN.finditer(code):
        tokens.append(m.group(0))
        lines.append(code.count("\n", 0, m.start()) + 1)
    forward, defined = [], []
    scopes = []  # True: a namespace or a linkage block
    i, n = 0, len(tokens)
    while i < n:
        t = tokens[i]
        if t == "{":
            j = i - 1
            while j >= 0 and (re.match(r"\w+$", tokens[j]) or tokens[j] == "::") and tokens[j] != "namespace":
                j -= 1
            is_ns = (j >= 0 and tokens[j] == "namespace") or (i >= 2 and tokens[i - 1] == '""' and tokens[i - 2] == "extern")
            scopes.append(is_ns)
        elif t == "}":
            if scopes:
                scopes.pop()
        elif t in KEYS and all(scopes) and not (i > 0 and tokens[i - 1] in ("friend", "enum")):
            j = i + 1
            while j < n and tokens[j] in ("[[", "alignas"):  # attributes
                close = "]]" if tokens[j] == "[[" else ")"
                while j < n and tokens[j] != close:
                    j += 1
                j += 1
            if j + 1 < n and re.match(r"[A-Za-z_]\w*$", tokens[j]):
                name, after = tokens[j], tokens[j + 1]
                if after == ";" and not (i > 0 and tokens[i - 1] in ("<", ",")):
                    forward.append((name, lines[i]))
                elif after in ("{", ":", "final"):
                    k = j + 1
                    while k < n and tokens[k] not in ("{", ";", "="):
                        k += 1
                    if k < n and tokens[k] == "{":
                        defined.append((name, lines[i]))
        i += 1
    return forward, defined


def allowed_system(folder, header):
    if folder not in SYSTEM:
        return True
    return header in STANDARD or any(fnmatch.fnmatchcase(header, p) for p in SYSTEM[folder])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks the layers of src/.")
    parser.add_argument("--root", default=os.path.join(here, "..", "src"))
    root = parser.parse_args().root

    files = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            if name.endswith((".h", ".cpp", ".ipp")):
                full = os.path.join(dirpath, name)
                files[os.path.relpath(full, root).replace(os.sep, "/")] = full
    problems = []

    def problem(path, line, text):
        problems.append((path, line, text))

    # The includes of every file, resolved: ours to a path under src/.
    ours, texts = {}, {}
    for path in sorted(files):
        with open(files[path], encoding="utf-8", errors="replace") as f:
            text = f.read()
        kept, code = strip_comments(text)
        texts[path] = (text, code)
        folder = folder_of(path)
        ours[path] = []
        if folder not in LAYERS:
            problem(path, 1, "is in a folder the layout does not name (LAYERS, ARCHITECTURE.md)")
        for m in INCLUDE.finditer(kept):
            kind, spelled = m.group(1), m.group(2).strip()
            line = kept.count("\n", 0, m.start()) + 1
            norm = posixpath.normpath(spelled) if spelled else spelled
            candidates = [norm]
            if kind == '"':
                candidates.insert(0, posixpath.normpath(posixpath.join(posixpath.dirname(path), spelled)))
            target = next((c for c in candidates if c in files), None)
            if target is None:
                if norm in GENERATED and kind == '"':
                    continue
                if norm.startswith("../") or folder_of(norm) in LAYERS:
                    problem(path, line, f'includes {kind}{spelled}{">" if kind == "<" else kind}: no such file under src/')
                elif not allowed_system(folder, norm):
                    problem(path, line, f'includes {kind}{spelled}{">" if kind == "<" else kind}: '
                            f"not on the system headers {folder}/ may use")
                continue
            if kind == "<" or spelled != target:
                problem(path, line, f'includes {kind}{spelled}{">" if kind == "<" else kind}: write "{target}"')
            ours[path].append((target, line))
            to = folder_of(target)
            if folder in LAYERS and to != folder and to not in LAYERS[folder]:
                problem(path, line, f'includes "{target}": {folder} may not use {to or "the top of src/"}')

    # What each file reaches through the headers it includes: a header
    # brings its own includes along. A crossing is told once, at the include
    # line that brings it in, with the folders it reaches and one example.
    leaks = {}
    for path in sorted(files):
        folder = folder_of(path)
        if folder not in LAYERS:
            continue
        may = set(LAYERS[folder]) | {folder}
        seen = {t for t, _ in ours[path]}
        queue = deque(t for t, _ in ours[path] if folder_of(t) in may)
        while queue:
            header = queue.popleft()
            for nxt, line in ours.get(header, []):
                own = folder_of(header)
                if folder_of(nxt) not in set(LAYERS.get(own, [])) | {own}:
                    continue  # the header's own crossing, told as such
                if folder_of(nxt) not in may:
                    leak = leaks.setdefault((header, line, nxt), {})
                    leak.setdefault(folder, path)
                elif nxt not in seen:
                    seen.add(nxt)
                    queue.append(nxt)
    for (header, line, nxt), reached in leaks.items():
        folders = sorted(reached)
        names = ", ".join(folders[:-1]) + (" and " if len(folders) > 1 else "") + folders[-1]
        problem(header, line, f'includes "{nxt}", which thereby reaches {names} '
                f'(e.g. {reached[folders[0]]}): {names} may not use {folder_of(nxt)}')

    # Forward declarations of classes a folder may not use.
    decls = {path: declarations(texts[path][1]) for path in files}
    definers = {}
    for path, (_, defined) in decls.items():
        for name, _ in defined:
            definers.setdefault(name, set()).add(folder_of(path))
    for path in sorted(files):
        folder = folder_of(path)
        if folder not in LAYERS:
            continue
        may = set(LAYERS[folder]) | {folder}
        for name, line in decls[path][0]:
            where = definers.get(name, set())
            if where and not where & may:
                to = " and ".join(sorted(where))
                problem(path, line, f"declares class {name}, which {to} defines: {folder} may not use {to}")

    # The guard of the platform headers.
    for path in sorted(files):
        if folder_of(path) == PLATFORM and path.endswith(".h") and not PLATFORM_GUARD.search(texts[path][0]):
            problem(path, 1, "has no platform guard (#ifndef ZELVIO_PLATFORM_BUILD / #error)")

    for path, line, text in sorted(problems):
        print(f"{path}:{line}: {text}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
