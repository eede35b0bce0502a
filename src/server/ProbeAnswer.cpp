/*
 * Builds the probe's JSON from the site's permission, with an empty string as the signal to send
 * nothing.
 */
#include "server/ProbeAnswer.h"

#include <nlohmann/json.hpp>

namespace zelvio {

std::string ProbeAnswerBody(const std::string& Origin, TSitePermission Permission,
                            const std::string& Version) {
  if (SiteKey(Origin).empty()) return {};
  // ordered_json keeps insertion order: name precedes version.
  nlohmann::ordered_json Body{{"name", "Zelvio"}};
  switch (Permission) {
    case spBlocked:
      return {};
    case spAllowed:
      Body["version"] = Version;
      break;
    case spUnknown:
      break;
  }
  return Body.dump();
}

}  // namespace zelvio
