#pragma once
// The machine-wide policy an administrator may roll out (read by the
// program from /etc/zelvio/policy.json): sites always allowed or blocked,
// unknown sites refused, features turned off, listening on the network
// forbidden, settings fixed. It holds over the user's own lists and settings.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelvio {

// The features a policy may turn off, by the names the policy file uses.
inline const char* const FeatureSerialSessions = "serial_sessions";
inline const char* const FeatureScanning = "scanning";
inline const char* const FeatureSerialPrinter = "serial_printer";
inline const char* const FeatureParallelPrinter = "parallel_printer";
inline const char* const FeatureNetworkPrinter = "network_printer";
inline const char* const FeatureUserSelectedPrinter = "user_selected_printer";
inline const char* const FeatureOfficeDocuments = "office_documents";

struct TPolicy {
  // The file it was read from; empty when the machine has no policy.
  std::string Source;
  // Why the file could not be used; the safest choices then hold (unknown
  // sites refused, every feature above off, no listening on the network).
  std::string Error;
  // Site keys, as the user's lists hold them.
  std::vector<std::string> AllowedSites, BlockedSites;
  // Sites in no list are refused without asking.
  bool RefuseUnknownSites = false;
  std::set<std::string> DisabledFeatures;
  bool ForbidListenOnNetwork = false;
  // No plain-HTTP probe port.
  bool ForbidPlainProbe = false;
  // Settings the administrator fixes (name to value), over the user's.
  std::map<std::string, int64_t> Limits;

  bool InForce() const { return !Source.empty(); }
  bool Disabled(const std::string& Feature) const { return DisabledFeatures.count(Feature) > 0; }
  // The text of a request refused for a feature the policy turned off.
  static std::string RefusalText(const std::string& Feature) {
    return "\"" + Feature + "\" is turned off by the administrator's policy";
  }
};

}  // namespace zelvio
