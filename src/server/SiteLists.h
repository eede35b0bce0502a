#pragma once
// The sites the user has allowed or blocked for good: the files
// "allow_list" and "block_list" of the data folder, one site key a line.
#include <string>
#include <vector>

#include "core/Policy.h"

namespace zelvio {

enum TSitePermission { spUnknown, spAllowed, spBlocked };

// The site key of an Origin header value: the host in lower case, followed
// by ":" and the port when the origin writes one (no default port is filled
// in). An origin without a scheme and host (the text "null" that file pages
// send, or anything that is not scheme://host) gives an empty key, which no
// list holds and which is never remembered.
std::string SiteKey(const std::string& Origin);

// Main thread. The stored decision for the origin's site (an allowance
// counts only for a SecureOrigin; a block counts for every scheme). Migrates the older
// "white_list"/"black_list" files by copy and creates the two lists when
// missing. A site in both lists is allowed. A list that cannot be read
// (EMFILE, EACCES...) is logged as an error and gives spBlocked unless the
// allow list, read, holds the site: an unreadable list never makes an
// allowed site unknown. Nothing is thrown.
TSitePermission GetSitePermission(const std::string& Origin);
// The decision with the administrator's policy over the user's lists:
// the policy's blocked sites are refused and its allowed sites served (for
// a SecureOrigin) whatever the lists say, and with RefuseUnknownSites a site
// in no list is refused without asking.
TSitePermission GetSitePermission(const std::string& Origin, const TPolicy& Policy);

// Main thread. Appends Key as a line ending in CR LF to "allow_list" (Allow)
// or "block_list", creating the file when missing. An empty key is ignored.
// Returns false (and logs) when the file could not be written.
bool RememberSite(const std::string& Key, bool Allow);

// The site key of what a person types for a site, normalised exactly as a
// page's origin is keyed: an origin ("https://Shop.Example:443" gives
// "shop.example": the scheme and its default port dropped) or a host with an
// optional port ("Shop.Example:8443"; a bare host is taken as https). Empty,
// with the reason in Why, for what can never match a page: "null",
// wildcards, other schemes than https and http, bad ports, paths.
std::string SiteKeyOfInput(const std::string& Site, std::string* Why = nullptr);

// Whether a page of this origin may be served on its site's stored
// allowance: https pages, and plain http only from this machine (localhost
// and loopback addresses). Other schemes, and plain http of other hosts that
// anyone on the network could inject into, are treated as unknown sites.
bool SecureOrigin(const std::string& Origin);

// The command line's changes (any thread; the running service reads the
// lists for every new page, so it sees them at once). Each list is
// rewritten whole and replaced atomically. Throw std::runtime_error with the
// file's name and the reason.
// Puts Key in one list and takes it out of the other.
void SetSitePermission(const std::string& Key, bool Allow);
// Takes Key out of both lists; false when neither held it.
bool ForgetSite(const std::string& Key);
// The keys of each list, as stored (after migrating the older lists).
struct TSiteLists {
  std::vector<std::string> Allowed, Blocked;
};
TSiteLists ReadSiteLists();

}  // namespace zelvio
