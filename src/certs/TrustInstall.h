#pragma once
// Installing the local CA where browsers look for trusted roots on Linux:
// the machine's store (/usr/local/share/ca-certificates with
// update-ca-certificates), the user's NSS databases that Chromium and Chrome
// read, and Firefox's policy files.
// Declared here, defined in the platform layer (platform/linux/TrustInstall.cpp).
#include <string>
#include <vector>

#include "certs/CertStore.h"
#include "certs/Vault.h"

namespace zelvio {

// Where the CA goes. The program uses the machine's places; the environment
// variable ZELVIO_TRUST_ROOT puts all machine places under another folder
// (tests use a temporary one). The NSS databases follow HOME.
struct TTrustTargets {
  std::string SystemCAFolder;              // folder of local CA files (*.crt)
  std::vector<std::string> UpdateCommand;  // rebuilds the machine's bundle
  // The user's NSS database folders that browsers read: ~/.pki/nssdb
  // (Chromium, Chrome), ~/.local/share/pki/nssdb (Chromium 146 and later),
  // the snap Chromium's. The first is created when none exists.
  std::vector<std::string> NssDatabases;
  std::string FirefoxPolicyFolder;                // machine-wide Firefox policies
  std::vector<std::string> FirefoxSearchFolders;  // where Firefox is installed
};
TTrustTargets DefaultTrustTargets();

// The CA (index 0 of Store) as a trusted root of the machine and of the
// user's NSS databases; installing it again keeps one copy, CAs installed
// earlier stay. Without administrator rights an elevated copy of the program
// does the whole installation. Throws ECertificate (the elevated copy's
// reason when it failed).
void InstallCAInSystemStore(const TCertStore& Store, const TTrustTargets& Targets);
// The NSS part alone, as the user the service runs for: every database of
// Targets.NssDatabases that exists; the first one, created, when none does.
void InstallCAInNssDatabases(const TCertificate& CA, const TTrustTargets& Targets);
// One database (created when missing).
void InstallCAInNssDatabase(const TCertificate& CA, const std::string& Database);
// The databases of Targets.NssDatabases that exist.
std::vector<std::string> ExistingNssDatabases(const TTrustTargets& Targets);

// A renewed CA (index 0 of Store) goes where the one it replaced (OldCA;
// empty when unknown: any earlier CA of ours) was trusted: the NSS databases
// that hold a CA of ours, and the machine's store when it held OldCA, for
// which an elevated copy runs without administrator rights. Throws
// ECertificate.
void InstallRenewedCA(const TCertificate& OldCA, const TCertStore& Store,
                      const TTrustTargets& Targets);

// Every Firefox policy file asks Firefox to trust the CA copy CAFile: the
// machine-wide one and the distribution folder of each installed Firefox.
// Nothing when Firefox is not installed. The files written go to Written
// (may be null). Throws ECertificate.
void ConfigureFirefoxPolicies(const TTrustTargets& Targets, const std::string& CAFile,
                              std::vector<std::string>* Written = nullptr);

// What an installation did, for the person who asked: whether the CA was
// made or kept, each place it went into, and each that failed (with why).
struct TTrustReport {
  bool CAMade = false;
  std::string Vault;
  std::vector<std::string> Installed;
  std::vector<std::string> Failed;
};

// The whole flow: open (or create) the vault, install its CA, configure
// Firefox. Without administrator rights the user's own part (vault, NSS
// databases) is done here and an elevated copy ("-c") does the machine's
// part; this returns when it ends. Throws ECertificate with the text to
// show (also when the rights were refused or the elevated copy failed),
// after trying every place; Report (may be null) says what was done.
// Vault: where the vault is and its password (ReadVaultSettings).
void ReinstallCertificates(const TVaultSettings& Vault, TTrustReport* Report = nullptr);

// Start-up: installs the certificates when the vault does not exist yet,
// opens the vault (a renewed CA is installed where the old one was trusted)
// and issues a new server certificate with a new key. The store returned
// holds only the server certificate with its key. FirstStart (may be null)
// gets what the installation did when it ran (CAMade set).
TCertStore PrepareServerCertStore(const TVaultSettings& Vault, TTrustReport* FirstStart = nullptr);

// A new server certificate from the vault's CA (renewing it, and installing
// the renewal, when due): for the running server after a renewal or a
// reinstallation. Throws ECertificate.
TCertStore IssueServerCertStore(const TVaultSettings& Vault);
// The periodic check of a running service: when the vault had to be renewed
// (its CA ends within 15 days, a new extra name), installs the new CA where
// the old one was trusted and returns true with a new server certificate
// in Store. Throws ECertificate.
bool RenewServerCertStoreIfDue(const TVaultSettings& Vault, TCertStore& Store);

}  // namespace zelvio
