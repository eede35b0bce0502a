#include "certs/TrustInstall.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "certs/CertError.h"
#include "certs/CertificateAuthority.h"
#include "certs/FirefoxPolicies.h"
#include "certs/Vault.h"
#include "core/AtomicFile.h"
#include "core/Elevation.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"

namespace zelvio {

namespace {

const char* const NssNickname = "Zelvio CA Root";

bool Exists(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0;
}

std::string Slash(std::string Path) {
  if (!Path.empty() && Path.back() != '/') Path += '/';
  return Path;
}

// The first bytes of the SHA-256 of the certificate, in hex: the CA file's
// name, so that one CA always lands in the same file and others stay.
std::string FingerprintText(const TCertificate& C) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned Size = 0;
  if (X509_digest(C.Cert.get(), EVP_sha256(), Digest, &Size) != 1)
    throw ECertificate("Certificate digest: " + OpenSslErrorText());
  static const char Hex[] = "0123456789abcdef";
  std::string Text;
  for (unsigned I = 0; I < 8 && I < Size; ++I) {
    Text += Hex[Digest[I] >> 4];
    Text += Hex[Digest[I] & 15];
  }
  return Text;
}

std::string CommandText(const std::vector<std::string>& Argv) {
  std::string Text;
  for (const auto& A : Argv) Text += (Text.empty() ? "" : " ") + A;
  return Text;
}

// certutil runs as the user whose database it is.
TCommandResult Certutil(std::vector<std::string> Args) {
  Args.insert(Args.begin(), "certutil");
  const TCommandResult R = RunCommand(Args, InvokingUser());
  if (!R.Started) throw ECertificate("certutil could not be run (package libnss3-tools)");
  return R;
}

}  // namespace

TTrustTargets DefaultTrustTargets() {
  const char* RootText = std::getenv("ZELVIO_TRUST_ROOT");
  const std::string Root = RootText != nullptr ? RootText : "";
  const char* HomeText = std::getenv("HOME");
  const std::string Home = Slash(HomeText != nullptr ? HomeText : "/");
  TTrustTargets T;
  T.SystemCAFolder = Root + "/usr/local/share/ca-certificates/";
  T.UpdateCommand = {"update-ca-certificates"};
  if (!Root.empty()) {
    // The same tool, rebuilding a bundle under Root from the machine's
    // distribution certificates and the local ones under Root.
    for (const char* Dir : {"/etc/ssl/certs", "/etc/ca-certificates/update.d"})
      ForceDirectories(Root + Dir);
    T.UpdateCommand.insert(
        T.UpdateCommand.end(),
        {"--certsconf", Root + "/etc/ca-certificates.conf", "--localcertsdir",
         Root + "/usr/local/share/ca-certificates", "--etccertsdir", Root + "/etc/ssl/certs",
         "--hooksdir", Root + "/etc/ca-certificates/update.d"});
  }
  T.NssDatabases = {Home + ".pki/nssdb", Home + ".local/share/pki/nssdb",
                    Home + "snap/chromium/current/.pki/nssdb"};
  T.FirefoxPolicyFolder = Root + "/etc/firefox/policies/";
  T.FirefoxSearchFolders = {Root + "/usr/lib/", Root + "/opt/"};
  return T;
}

void InstallCAInNssDatabase(const TCertificate& CA, const std::string& Database) {
  ForceUserDirectories(Database);
  const std::string Db = "sql:" + Database;
  if (!Exists(Slash(Database) + "cert9.db")) {
    const TCommandResult R = Certutil({"-N", "-d", Db, "--empty-password"});
    if (R.ExitCode != 0)
      throw ECertificate("Failed to create the NSS database " + Database + ": " + R.Output);
  }
  // Every CA made here has the same issuer and serial number, which NSS
  // takes for one certificate: an earlier CA under the nickname gives way.
  const std::string Pem = CertificateToPem(CA);
  TCommandResult Listed = Certutil({"-L", "-d", Db, "-n", NssNickname, "-a"});
  std::erase(Listed.Output, '\r');  // certutil ends its PEM lines with CR LF
  if (Listed.ExitCode == 0 && Listed.Output.find(Pem) != std::string::npos) return;
  for (int I = 0; I < 16 && Certutil({"-D", "-d", Db, "-n", NssNickname}).ExitCode == 0; ++I) {
  }
  const std::string PemFile = Slash(Database) + "zelvio-ca.pem";
  WriteFileAtomically(PemFile, Pem, 0644);
  OwnToInvokingUser(PemFile);
  const TCommandResult R =
      Certutil({"-A", "-d", Db, "-n", NssNickname, "-t", "C,,", "-i", PemFile});
  unlink(PemFile.c_str());
  if (R.ExitCode != 0)
    throw ECertificate("Failed to add certificate to the NSS database " + Database +
                       " due to error " + std::to_string(R.ExitCode) + ": " + R.Output);
}

std::vector<std::string> ExistingNssDatabases(const TTrustTargets& Targets) {
  std::vector<std::string> Found;
  for (const auto& Db : Targets.NssDatabases)
    if (Exists(Slash(Db) + "cert9.db")) Found.push_back(Db);
  return Found;
}

void InstallCAInNssDatabases(const TCertificate& CA, const TTrustTargets& Targets) {
  std::vector<std::string> Databases = ExistingNssDatabases(Targets);
  // No browser has made one yet: the one Chromium and Chrome look at first.
  if (Databases.empty() && !Targets.NssDatabases.empty())
    Databases.push_back(Targets.NssDatabases.front());
  for (const auto& Db : Databases) InstallCAInNssDatabase(CA, Db);
}

namespace {

// The machine's store alone (administrator rights).
void InstallCAInMachineStore(const TCertificate& CA, const TTrustTargets& Targets) {
  try {
    ForceDirectories(Targets.SystemCAFolder);
  } catch (const std::exception& E) {
    ProcessLog().Error(E.what());
    throw ECertificate("Failed to open storage");
  }
  const std::string File =
      Slash(Targets.SystemCAFolder) + "zelvio-ca-" + FingerprintText(CA) + ".crt";
  try {
    WriteFileAtomically(File, CertificateToPem(CA), 0644);
  } catch (const std::exception& E) {
    ProcessLog().Error(E.what());
    throw ECertificate("Failed to add certificate to Windows storage due to error " +
                       std::to_string(errno));
  }
  const TCommandResult R = RunCommand(Targets.UpdateCommand);
  if (!R.Started || R.ExitCode != 0) {
    ProcessLog().Error(CommandText(Targets.UpdateCommand) + ": " + R.Output);
    throw ECertificate("Failed to add certificate to Windows storage due to error " +
                       std::to_string(R.Started ? R.ExitCode : 127));
  }
}

}  // namespace

void InstallCAInSystemStore(const TCertStore& Store, const TTrustTargets& Targets) {
  if (!IsUserAdmin()) {
    std::string Reason;
    if (!RunElevated(RunningExecutable(), "-c", &Reason)) throw ECertificate(Reason);
    return;
  }
  if (Store.Certificates.empty()) throw ECertificate("Failed to open storage");
  InstallCAInMachineStore(Store.Certificates[0], Targets);
  InstallCAInNssDatabases(Store.Certificates[0], Targets);
}

void InstallRenewedCA(const TCertificate& OldCA, const TCertStore& Store,
                      const TTrustTargets& Targets) {
  if (Store.Certificates.empty()) return;
  const TCertificate& CA = Store.Certificates[0];
  for (const auto& Db : ExistingNssDatabases(Targets))
    if (Certutil({"-L", "-d", "sql:" + Db, "-n", NssNickname}).ExitCode == 0)
      InstallCAInNssDatabase(CA, Db);
  // The machine's store held the old CA (any CA of ours when it is unknown).
  bool InSystemStore = false;
  std::error_code Ec;
  if (!OldCA.Empty()) {
    InSystemStore =
        Exists(Slash(Targets.SystemCAFolder) + "zelvio-ca-" + FingerprintText(OldCA) + ".crt");
  } else {
    for (const auto& E : std::filesystem::directory_iterator(Targets.SystemCAFolder, Ec))
      InSystemStore = InSystemStore || E.path().filename().string().rfind("zelvio-ca-", 0) == 0;
  }
  if (!InSystemStore) return;
  if (IsUserAdmin()) {
    InstallCAInMachineStore(CA, Targets);
    return;
  }
  // The -c flow of an elevated copy: the machine's store and the rest.
  std::string Reason;
  if (!RunElevated(RunningExecutable(), "-c", &Reason)) throw ECertificate(Reason);
}

void ConfigureFirefoxPolicies(const TTrustTargets& Targets, const std::string& CAFile,
                              std::vector<std::string>* Written) {
  if (!IsUserAdmin()) {
    std::string Reason;
    if (!RunElevated(RunningExecutable(), "-c", &Reason)) throw ECertificate(Reason);
    return;
  }
  const std::vector<std::string> Installed = GetFirefoxInstallDirs(Targets.FirefoxSearchFolders);
  // Firefox on Linux reads the machine-wide file first; each installation
  // also reads its distribution folder.
  std::vector<std::string> Files;
  const std::string MachineFolder = Slash(Targets.FirefoxPolicyFolder);
  if (!Installed.empty() ||
      Exists(std::filesystem::path(MachineFolder).parent_path().parent_path()))
    Files.push_back(MachineFolder + "policies.json");
  for (const auto& Dir : Installed) Files.push_back(Dir + "distribution/policies.json");
  for (const auto& File : Files) {
    UpdateFirefoxPolicyFile(File, CAFile);
    if (Written != nullptr) Written->push_back(File);
  }
}

void ReinstallCertificates(const TVaultSettings& Vault, TTrustReport* Report) {
  TTrustReport Own;
  TTrustReport& R = Report != nullptr ? *Report : Own;
  const TTrustTargets Targets = DefaultTrustTargets();
  R.Vault = GetVaultFileName(Vault);
  R.CAMade = !Exists(R.Vault);
  const TCertStore Store = OpenVault(Vault);
  if (Store.Certificates.empty()) throw ECertificate("Failed to open storage");
  const TCertificate& CA = Store.Certificates[0];
  // Every place is tried; the first failure is raised at the end.
  std::string FirstFailure;
  const auto Failed = [&](const std::string& Place, const std::string& Why) {
    R.Failed.push_back(Place + ": " + Why);
    if (FirstFailure.empty()) FirstFailure = Why;
  };
  // The browsers' databases are the user's own.
  std::vector<std::string> Databases = ExistingNssDatabases(Targets);
  if (Databases.empty() && !Targets.NssDatabases.empty())
    Databases.push_back(Targets.NssDatabases.front());
  for (const auto& Db : Databases) {
    try {
      InstallCAInNssDatabase(CA, Db);
      R.Installed.push_back("NSS database " + Db + " (Chromium, Chrome)");
    } catch (const std::exception& E) {
      Failed("NSS database " + Db, E.what());
    }
  }
  if (!IsUserAdmin()) {
    // The machine's store and Firefox's policies need an elevated copy.
    std::string Reason;
    if (RunElevated(RunningExecutable(), "-c", &Reason))
      R.Installed.push_back("the machine's store " + Targets.SystemCAFolder +
                            " and Firefox's policies (by an elevated copy)");
    else
      Failed("the machine's store and Firefox's policies", Reason);
  } else {
    try {
      InstallCAInMachineStore(CA, Targets);
      R.Installed.push_back("the machine's store " + Targets.SystemCAFolder);
    } catch (const std::exception& E) {
      Failed("the machine's store " + Targets.SystemCAFolder, E.what());
    }
    try {
      std::vector<std::string> Written;
      ConfigureFirefoxPolicies(Targets, GetCAFileName(), &Written);
      for (const auto& File : Written) R.Installed.push_back("Firefox's policy " + File);
    } catch (const std::exception& E) {
      Failed("Firefox's policies", E.what());
    }
  }
  if (!FirstFailure.empty()) throw ECertificate(FirstFailure);
}

namespace {

// Opens the vault; a renewed CA is installed where the old one was trusted
// (a failure is logged: the service still serves, with the new CA).
TCertStore OpenVaultAndInstallRenewal(const TVaultSettings& Vault, bool& Renewed) {
  TVaultRenewal Renewal;
  TCertStore Store = OpenVault(Vault, &Renewal);
  Renewed = Renewal.Renewed;
  if (Renewal.Renewed) {
    try {
      InstallRenewedCA(Renewal.OldCA, Store, DefaultTrustTargets());
      ProcessLog().Info("The renewed certificate authority was installed");
    } catch (const std::exception& E) {
      ProcessLog().Error(std::string("The renewed certificate authority could not be installed: ") +
                         E.what());
    }
  }
  return Store;
}

TCertStore WithServerCertificate(TCertStore Store) {
  TCertificate Server = GenerateServerCertificate(Store.Certificates[0]);
  Store.Certificates.erase(Store.Certificates.begin());
  Store.Add(std::move(Server));
  return Store;
}

}  // namespace

TCertStore IssueServerCertStore(const TVaultSettings& Vault) {
  bool Renewed = false;
  return WithServerCertificate(OpenVaultAndInstallRenewal(Vault, Renewed));
}

bool RenewServerCertStoreIfDue(const TVaultSettings& Vault, TCertStore& Store) {
  bool Renewed = false;
  TCertStore Opened = OpenVaultAndInstallRenewal(Vault, Renewed);
  if (!Renewed) return false;
  Store = WithServerCertificate(std::move(Opened));
  return true;
}

TCertStore PrepareServerCertStore(const TVaultSettings& Vault, TTrustReport* FirstStart) {
  if (!Exists(GetVaultFileName(Vault))) {
    try {
      ReinstallCertificates(Vault, FirstStart);
    } catch (const std::exception& E) {
      // The vault may exist by now; opening it says whether the service can
      // still start.
      ProcessLog().Error(std::string("Error while trying to install certificates: ") + E.what());
    }
  }
  return IssueServerCertStore(Vault);
}

}  // namespace zelvio
