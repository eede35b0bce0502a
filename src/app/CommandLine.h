#pragma once
// The program's command-line options.
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvio {

// A change of the site lists asked on the command line.
struct TSiteAction {
  enum TKind { saAllow, saBlock, saForget } Kind = saAllow;
  std::string Site;
  bool operator==(const TSiteAction&) const = default;
};

struct TOptions {
  bool Version = false;                // -v, --version
  bool ReinstallCertificates = false;  // -c, --reinstall-certificates
  bool Debug = false;                  // -d, --debug
  bool Quiet = false;                  // -q, --quiet
  bool Help = false;                   // -h, --help
  std::vector<TSiteAction> Sites;      // --allow, --block, --forget SITE
  bool ListSites = false;              // --list-sites
  bool Status = false;                 // --status
  // Something to do beside a running instance, then exit.
  bool Command() const { return !Sites.empty() || ListSites || Status; }
};

class EBadOption : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Accepts the long forms with two dashes (and, as people type them, with
// one), the short forms with one dash, and combined short forms ("-dq").
// Throws EBadOption for anything else.
TOptions ParseCommandLine(int argc, const char* const* argv);

// The --help text.
std::string UsageText(const std::string& ProgramName);

}  // namespace zelvio
