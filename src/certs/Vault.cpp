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
bool ReadVault(std::string& Bytes) {
  const int Fd = open(GetVaultFileName().c_str(), O_RDONLY | O_CLOEXEC);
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

bool TryLoad(const std::string& Bytes, TCertStore& Store) {
  try {
    Store = LoadCertStoreFromPkcs12(Bytes, GetVaultPassword());
    return !Store.Certificates.empty() && Store.Certificates[0].Key != nullptr;
  } catch (const ECertificate& E) {
    ProcessLog().Warning("The certificate vault could not be read: " + std::string(E.what()));
    return false;
  }
}

void DeleteVaultAndCopy() {
  unlink(GetVaultFileName().c_str());
  unlink(GetCAFileName().c_str());
}

TCertStore OpenVault(int Renewals) {
  TCertStore Store;
  if (!FileExists(GetVaultFileName())) CreateVault();

  std::string Bytes;
  if (!ReadVault(Bytes))
    throw ECertificate(
        "Could not open the certificate vault. Please verify if another process is using it.");
  if (!TryLoad(Bytes, Store)) {
    // A vault that cannot be read is replaced by a new one.
    DeleteVaultAndCopy();
    CreateVault();
    if (!ReadVault(Bytes)) throw ECertificate("Unable to open file \"" + GetVaultFileName() + "\"");
    if (!TryLoad(Bytes, Store)) throw ECertificate("Could not create the certificate vault");
  }

  try {
    ForceUserDirectories(GetDataFolder());
    WriteCACopy(Store.Certificates[0]);
  } catch (const std::exception& E) {
    ProcessLog().Warning(std::string("The CA certificate copy could not be written: ") + E.what());
  }

  if (CertificateNotAfter(Store.Certificates[0]) < AddDays(LocalNow(), 15)) {
    // A new vault replaces one that ends within 15 days; if even a new one
    // could not be made (no rights), the old one serves on.
    if (Renewals > 0) {
      ProcessLog().Warning("The certificate vault could not be renewed");
      return Store;
    }
    Store = TCertStore();
    DeleteVaultAndCopy();
    return OpenVault(Renewals + 1);
  }
  return Store;
}

}  // namespace

std::string GetInstallationDir() { return GetInstallFolder(); }

std::string GetVaultFileName() {
  const std::string Configured = GetConfigString("VaultFileName", "");
  return Configured.empty() ? GetInstallationDir() + "vault.db" : Configured;
}

std::string GetCAFileName() { return GetDataFolder() + "zelv_ca.cer"; }

std::string GetVaultPassword() { return GetConfigString("VaultPassword", DefaultVaultPassword); }

void WriteVaultFile(const std::string& FileName, const TCertStore& Store,
                    const std::string& Password) {
  // The vault holds the CA's private key: its owner alone may read it.
  WriteFileAtomically(FileName, SaveCertStoreToPkcs12(Store, Password), 0600);
  OwnToInvokingUser(FileName);
}

void CreateVault() {
  if (!IsUserAdmin()) {
    RunElevated(RunningExecutable(), "-c");
    return;
  }
  try {
    const std::string VaultFile = GetVaultFileName();
    const std::string VaultFolder = std::filesystem::path(VaultFile).parent_path().string();
    if (!VaultFolder.empty()) ForceUserDirectories(VaultFolder);
    ForceUserDirectories(GetDataFolder());
    TCertStore Store;
    Store.Add(GenerateCACertificate());
    try {
      WriteCACopy(Store.Certificates[0]);
    } catch (const std::exception& E) {
      ProcessLog().Error(E.what());
      throw ECertificate("Could not create the CA certificate copy.");
    }
    try {
      WriteVaultFile(VaultFile, Store, GetVaultPassword());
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

TCertStore OpenVault() { return OpenVault(0); }

}  // namespace zelvio
