#pragma once
// The sites the user has allowed or blocked for good: the files
// "allow_list" and "block_list" of the data folder, one site key a line.
#include <string>

namespace zelvio {

enum TSitePermission { spUnknown, spAllowed, spBlocked };

// The site key of an Origin header value: the host in lower case, followed
// by ":" and the port when the origin writes one (no default port is filled
// in). An origin without a scheme and host (the text "null" that file pages
// send, or anything that is not scheme://host) gives an empty key, which no
// list holds and which is never remembered.
std::string SiteKey(const std::string& Origin);

// Main thread. The stored decision for the origin's site. Migrates the older
// "white_list"/"black_list" files by copy and creates the two lists when
// missing. A site in both lists is allowed. A list that cannot be read
// (EMFILE, EACCES...) is logged as an error and gives spBlocked unless the
// allow list, read, holds the site: an unreadable list never makes an
// allowed site unknown. Nothing is thrown.
TSitePermission GetSitePermission(const std::string& Origin);

// Main thread. Appends Key as a line ending in CR LF to "allow_list" (Allow)
// or "block_list", creating the file when missing. An empty key is ignored.
// Returns false (and logs) when the file could not be written.
bool RememberSite(const std::string& Key, bool Allow);

}  // namespace zelvio
