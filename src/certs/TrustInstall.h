#pragma once
// Installing the local CA where browsers look for trusted roots on Linux:
// the machine's store (/usr/local/share/ca-certificates with
// update-ca-certificates), the user's NSS database that Chromium and Chrome
// read ($HOME/.pki/nssdb), and Firefox's policy files.
#include <string>
#include <vector>

#include "certs/CertStore.h"

namespace zelvio {

// Where the CA goes. The program uses the machine's places; the environment
// variable ZELVIO_TRUST_ROOT puts all machine places under another folder
// (tests use a temporary one). The NSS database follows HOME.
struct TTrustTargets {
  std::string SystemCAFolder;                     // folder of local CA files (*.crt)
  std::vector<std::string> UpdateCommand;         // rebuilds the machine's bundle
  std::string NssDatabase;                        // the user's NSS database folder
  std::string FirefoxPolicyFolder;                // machine-wide Firefox policies
  std::vector<std::string> FirefoxSearchFolders;  // where Firefox is installed
};
TTrustTargets DefaultTrustTargets();

// The CA (index 0 of Store) as a trusted root of the machine and of the
// user's NSS database; installing it again keeps one copy, CAs installed
// earlier stay. Without administrator rights an elevated copy of the program
// does the whole installation. Throws ECertificate.
void InstallCAInSystemStore(const TCertStore& Store, const TTrustTargets& Targets);
// The NSS part alone (created when missing), as the user the service runs
// for.
void InstallCAInNssDatabase(const TCertificate& CA, const std::string& Database);

// Every Firefox policy file asks Firefox to trust the CA copy CAFile: the
// machine-wide one and the distribution folder of each installed Firefox.
// Nothing when Firefox is not installed. Throws ECertificate.
void ConfigureFirefoxPolicies(const TTrustTargets& Targets, const std::string& CAFile);

// The whole flow: open (or create) the vault, install its CA, configure
// Firefox. Without administrator rights an elevated copy runs it ("-c") and
// this returns when it ends: false when the rights were refused.
// Throws ECertificate with the text to show.
bool ReinstallCertificates();

// Start-up: installs the certificates when the vault does not exist yet,
// opens the vault and issues a new server certificate with a new key. The
// store returned holds only the server certificate with its key.
TCertStore PrepareServerCertStore();

}  // namespace zelvio
