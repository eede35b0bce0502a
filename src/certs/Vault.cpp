#include "certs/Vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "certs/CertError.h"
#include "certs/CertificateAuthority.h"
#include "certs/Pkcs12.h"
#include "core/AtomicFile.h"
#include "core/Elevation.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"
#include "core/Settings.h"

namespace zelvio {

namespace {

const char* const DefaultVaultPassword = "Hq4!rZ8wLm@2nXc^6vKe=9pYs*3dGu7b";

bool FileExists(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0;
}

void WriteCACopy(const TCertificate& CA) {
  const std::string Name = GetCAFileName();
  WriteFileAtomically(Name, CertificateToPem(CA), 0644);
  OwnToInvokingUser(Name);
}

// Reads the whole vault file; other processes may read or write it at the
// same time. Something that is not a regular file cannot be opened.
bool ReadVault(const std::string& VaultFile, std::string& Bytes) {
  const int Fd = open(VaultFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  struct stat St {};
  bool Ok = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode);
  Bytes.clear();
  char Buf[16384];
  while (Ok) {
    const ssize_t N = read(Fd, Buf, sizeof(Buf));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) Ok = false;
    if (N <= 0) break;
    Bytes.append(Buf, static_cast<size_t>(N));
  }
  close(Fd);
  return Ok;
}

bool TryLoad(const TVaultSettings& Vault, const std::string& Bytes, TCertStore& Store) {
  try {
    Store = LoadCertStoreFromPkcs12(Bytes, GetVaultPassword(Vault));
    return !Store.Certificates.empty() && Store.Certificates[0].Key != nullptr;
  } catch (const ECertificate& E) {
    ProcessLog().Warning("The certificate vault could not be read: " + std::string(E.what()));
    return false;
  }
}

// Deletes the vault (unless it is one an earlier version left beside the
// program, which is never touched) and the CA copy.
void DeleteVaultAndCopy(const TVaultSettings& Vault, const std::string& VaultFile) {
  if (VaultFile == GetNewVaultFileName(Vault)) unlink(VaultFile.c_str());
  unlink(GetCAFileName().c_str());
}

// The CA of the CA copy; empty when there is none.
TCertificate ReadCACopy() {
  try {
    return CertificateFromPem(ReadWholeFile(GetCAFileName()));
  } catch (const std::exception&) {
    return {};
  }
}

// Why the vault's CA must give way to a new one; empty when it serves on.
std::string RenewalReason(const TCertificate& CA) {
  if (CertificateNotAfter(CA) < AddDays(LocalNow(), 15)) return "its CA ends within 15 days";
  if (!HasNameConstraints(CA)) return "its CA may vouch for any site";
  for (const auto& Name : ReadExtraNames(GetExtraNamesFileName()))
    if (!CAPermitsName(CA, Name)) return "its CA does not cover the name " + Name.Value;
  return {};
}

// True when this process may create Path: the nearest folder on its way
// that exists is writable by us.
bool MayCreate(const std::string& Path) {
  std::filesystem::path P = std::filesystem::path(Path).parent_path();
  std::error_code Ec;
  while (!P.empty() && !std::filesystem::exists(P, Ec) && P != P.parent_path()) P = P.parent_path();
  return access(P.empty() ? "." : P.c_str(), W_OK) == 0;
}

TCertStore OpenVault(const TVaultSettings& Vault, TVaultRenewal* Renewal, int Renewals) {
  TCertStore Store;
  if (!FileExists(GetVaultFileName(Vault))) CreateVault(Vault);
  std::string VaultFile = GetVaultFileName(Vault);

  std::string Bytes;
  if (!ReadVault(VaultFile, Bytes))
    throw ECertificate(
        "Could not open the certificate vault. Please verify if another process is using it.");
  if (!TryLoad(Vault, Bytes, Store)) {
    // A vault that cannot be read is replaced by a new one.
    if (Renewal != nullptr && !Renewal->Renewed) *Renewal = {true, ReadCACopy()};
    DeleteVaultAndCopy(Vault, VaultFile);
    CreateVault(Vault);
    VaultFile = GetVaultFileName(Vault);
    if (!ReadVault(VaultFile, Bytes))
      throw ECertificate("Unable to open file \"" + VaultFile + "\"");
    if (!TryLoad(Vault, Bytes, Store)) throw ECertificate("Could not create the certificate vault");
  }

  try {
    ForceUserDirectories(GetDataFolder());
    WriteCACopy(Store.Certificates[0]);
  } catch (const std::exception& E) {
    ProcessLog().Warning(std::string("The CA certificate copy could not be written: ") + E.what());
  }

  const std::string Reason = RenewalReason(Store.Certificates[0]);
  if (!Reason.empty()) {
    // A new vault replaces this one; if even a new one could not be made
    // (no rights), the old one serves on.
    if (Renewals > 0) {
      ProcessLog().Warning("The certificate vault could not be renewed (" + Reason + ")");
      return Store;
    }
    ProcessLog().Info("The certificate vault is renewed: " + Reason);
    if (Renewal != nullptr && !Renewal->Renewed) *Renewal = {true, Store.Certificates[0]};
    Store = TCertStore();
    DeleteVaultAndCopy(Vault, VaultFile);
    CreateVault(Vault);
    return OpenVault(Vault, Renewal, Renewals + 1);
  }
  return Store;
}

}  // namespace

std::string GetInstallationDir() { return GetInstallFolder(); }

TVaultSettings ReadVaultSettings(const TSettings* Settings) {
  TVaultSettings Vault;
  if (Settings == nullptr) return Vault;
  Vault.FileName = Settings->GetString("VaultFileName", "");
  Vault.Password = Settings->GetString("VaultPassword", DefaultVaultPassword);
  return Vault;
}

std::string GetNewVaultFileName(const TVaultSettings& Vault) {
  return Vault.FileName.empty() ? GetDataFolder() + "vault.db" : Vault.FileName;
}

std::string GetVaultFileName(const TVaultSettings& Vault) {
  const std::string Own = GetNewVaultFileName(Vault);
  if (!Vault.FileName.empty() || FileExists(Own)) return Own;
  const std::string Beside = GetInstallationDir() + "vault.db";
  return access(Beside.c_str(), R_OK) == 0 ? Beside : Own;
}

std::string GetCAFileName() { return GetDataFolder() + "zelv_ca.cer"; }

std::string GetVaultPassword(const TVaultSettings& Vault) {
  return Vault.Password.value_or(DefaultVaultPassword);
}

void WriteVaultFile(const std::string& FileName, const TCertStore& Store,
                    const std::string& Password) {
  // The vault holds the CA's private key: its owner alone may read it.
  WriteFileAtomically(FileName, SaveCertStoreToPkcs12(Store, Password), 0600);
  OwnToInvokingUser(FileName);
}

void CreateVault(const TVaultSettings& Vault) {
  const std::string VaultFile = GetNewVaultFileName(Vault);
  if (!IsUserAdmin() && !MayCreate(VaultFile)) {
    std::string Reason;
    if (!RunElevated(RunningExecutable(), "-c", &Reason))
      ProcessLog().Error("The certificate vault could not be created: " + Reason);
    return;
  }
  try {
    const std::string VaultFolder = std::filesystem::path(VaultFile).parent_path().string();
    if (!VaultFolder.empty()) ForceUserDirectories(VaultFolder);
    ForceUserDirectories(GetDataFolder());
    TCertStore Store;
    Store.Add(
        GenerateCACertificate(DefaultCertValidity(), ReadExtraNames(GetExtraNamesFileName())));
    try {
      WriteCACopy(Store.Certificates[0]);
    } catch (const std::exception& E) {
      ProcessLog().Error(E.what());
      throw ECertificate("Could not create the CA certificate copy.");
    }
    try {
      WriteVaultFile(VaultFile, Store, GetVaultPassword(Vault));
    } catch (const std::exception& E) {
      ProcessLog().Error(E.what());
      throw ECertificate("Could not create the certificates vault.");
    }
  } catch (const std::exception& E) {
    throw ECertificate(
        "Could not create the certificates vault. Try to run the certificates reconfiguration "
        "in admin mode. Error:\r\n" +
        std::string(E.what()));
  }
}

TCertStore OpenVault(const TVaultSettings& Vault, TVaultRenewal* Renewal) {
  if (Renewal != nullptr) *Renewal = {};
  return OpenVault(Vault, Renewal, 0);
}

}  // namespace zelvio
