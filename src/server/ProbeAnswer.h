#pragma once
// What a page's plain GET of "/" learns about the service.
#include <string>

#include "server/SiteLists.h"

namespace zelvio {

// Any thread. The JSON body answering the probe of a page of Origin whose
// site's stored decision is Permission: name and version for an allowed site; the name only for a
// site in neither list (so that the page can tell the service runs and ask to be allowed); empty,
// meaning no answer at all, for a blocked site and for a page without a site ("null"), so that no
// site can fingerprint users and versions.
std::string ProbeAnswerBody(const std::string& Origin, TSitePermission Permission,
                            const std::string& Version);

}  // namespace zelvio
