/*
 * Turns argv into a TOptions and holds the help text. Each argument is tried first against the
 * site options, --list-sites and --status, which need two dashes, and only then against the table
 * of flags. Flags and site actions add up over the whole line, the actions in the order typed. An
 * unrecognised argument throws, so the caller gets a complete TOptions or none.
 */
#include "app/CommandLine.h"

#include <array>
#include <utility>

namespace zelvio {

namespace {

struct TOptionName {
  const char* Long;
  char Short;
  bool TOptions::*Flag;
};

// Flag points to the TOptions member to set, so a new plain switch needs a row here, its member
// and a line in UsageText. Short letters must stay unique: every row with a matching letter is
// set.
constexpr std::array<TOptionName, 5> Names{{
    {"version", 'v', &TOptions::Version},
    {"reinstall-certificates", 'c', &TOptions::ReinstallCertificates},
    {"debug", 'd', &TOptions::Debug},
    {"quiet", 'q', &TOptions::Quiet},
    {"help", 'h', &TOptions::Help},
}};

}  // namespace

TOptions ParseCommandLine(int argc, const char* const* argv) {
  TOptions Options;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    bool Known = false;
    // Options with a site: "--allow SITE" or "--allow=SITE".
    static const std::pair<const char*, TSiteAction::TKind> SiteOptions[] = {
        {"allow", TSiteAction::saAllow},
        {"block", TSiteAction::saBlock},
        {"forget", TSiteAction::saForget}};
    // Empty without two dashes, so -allow matches no site option and is refused further down.
    const std::string Bare = Arg.rfind("--", 0) == 0 ? Arg.substr(2) : std::string();
    for (const auto& [Name, Kind] : SiteOptions) {
      const std::string N = Name;
      if (Bare == N) {
        if (I + 1 >= argc) throw EBadOption("Option --" + N + " needs a site");
        // The next argument is consumed as the site, so the loop doesn't read it as an option. The
        // text is not checked here: "--allow=" gives an empty site.
        Options.Sites.push_back({Kind, argv[++I]});
        Known = true;
      } else if (Bare.rfind(N + "=", 0) == 0) {
        Options.Sites.push_back({Kind, Bare.substr(N.size() + 1)});
        Known = true;
      }
    }
    if (Bare == "list-sites") Options.ListSites = Known = true;
    if (Bare == "status") Options.Status = Known = true;
    if (Known) continue;
    // Takes long names and single-dash words of three characters or more: -quiet and --quiet both
    // look up "quiet".
    if (Arg.rfind("--", 0) == 0 || (Arg.size() > 2 && Arg[0] == '-')) {
      const std::string Name = Arg.substr(Arg.rfind("--", 0) == 0 ? 2 : 1);
      for (const auto& N : Names)
        if (Name == N.Long) {
          Options.*N.Flag = true;
          Known = true;
        }
      // Combined short options such as -dq.
      if (!Known && Arg[1] != '-') {
        // One unknown letter clears Known for good: -dq sets Debug and Quiet, while -dx sets Debug
        // and then throws below.
        Known = true;
        for (char C : Name) {
          bool Found = false;
          for (const auto& N : Names)
            if (C == N.Short) {
              Options.*N.Flag = true;
              Found = true;
            }
          Known = Known && Found;
        }
      }
    } else if (Arg.size() == 2 && Arg[0] == '-') {
      for (const auto& N : Names)
        if (Arg[1] == N.Short) {
          Options.*N.Flag = true;
          Known = true;
        }
    }
    // Also reached by a bare "-" or "--", an empty argument and plain words, as no positional
    // arguments are taken.
    if (!Known) throw EBadOption("Unknown option: " + Arg);
  }
  return Options;
}

std::string UsageText(const std::string& ProgramName) {
  return "Usage: " + ProgramName +
         " [options]\n"
         "Zelvio lets web pages use this machine's printers, serial ports and scanners.\n"
         "\n"
         "  -v, --version                 print the version and exit\n"
         "  -c, --reinstall-certificates  install the certificate authority (made when there is\n"
         "                                none, else kept) into your browsers' databases and,\n"
         "                                with the rights, the machine's store and Firefox;\n"
         "                                say where, and exit; restart open browsers after it\n"
         "  -d, --debug                   log to standard error as well, and to the file\n"
         "                                $XDG_STATE_HOME/zelvio/zelvio.log (~/.local/state/...)\n"
         "  -q, --quiet                   tell the user when another instance is already running\n"
         "  -h, --help                    print this help and exit\n"
         "      --allow SITE              allow a site (a host, host:port or origin) for good\n"
         "      --block SITE              block a site for good\n"
         "      --forget SITE             take a site out of both lists\n"
         "      --list-sites              print the allowed and the blocked sites\n"
         "      --status                  print what the running service is doing (exit code 3\n"
         "                                when it is not running)\n";
}

}  // namespace zelvio
