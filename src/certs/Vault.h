#pragma once
// The certificate vault: a PKCS#12 file holding the local CA with its
// private key, protected by the setting VaultPassword, and the CA's plain
// copy "zelv_ca.cer" (PEM) in the user's data folder.
#include <optional>
#include <string>

#include "certs/CertStore.h"

namespace zelvio {

class TSettings;

// Where the vault is and its password: the settings VaultFileName and
// VaultPassword, read by whoever opens the vault from the settings the
// program hands it (ReadVaultSettings).
struct TVaultSettings {
  // Empty: none set.
  std::string FileName;
  // Unset: the built-in password.
  std::optional<std::string> Password;
};
// Settings may be null (none loaded): the defaults.
TVaultSettings ReadVaultSettings(const TSettings* Settings);

// The folder of the running executable, with a trailing "/".
std::string GetInstallationDir();
// Where the vault is: the setting VaultFileName when not empty; else the
// user's data folder + "vault.db" when it exists; else a vault that an
// earlier version left beside the program when this user can read it; else
// the data folder + "vault.db" (each user has a CA of their own).
std::string GetVaultFileName(const TVaultSettings& Vault);
// The place a new vault is written: the setting VaultFileName when not
// empty, else the data folder + "vault.db". A vault beside the program is
// never rewritten or deleted.
std::string GetNewVaultFileName(const TVaultSettings& Vault);
// The data folder + "zelv_ca.cer".
std::string GetCAFileName();
// The setting VaultPassword (its default is the built-in password).
std::string GetVaultPassword(const TVaultSettings& Vault);

// Makes a new CA and writes the vault (mode 0600, owned by the user the
// service runs for) and the CA copy. When the vault's folder is not this
// user's to write and the process has no administrator rights, an elevated
// copy of the program does it ("-c"). Throws ECertificate.
void CreateVault(const TVaultSettings& Vault);

// The vault's CA with its private key at index 0. Creates the vault when it
// is missing, replaces it when it cannot be read with the password, its CA
// ends in less than 15 days, has no name constraints or does not cover a
// name of the extra names file; refreshes the CA copy. Renewal (if given)
// says whether an existing vault was replaced and which CA it held (read
// from the vault or the CA copy; empty when neither could be read), so that
// the new one can be trusted where the old one was. Throws ECertificate.
struct TVaultRenewal {
  bool Renewed = false;
  TCertificate OldCA;
};
TCertStore OpenVault(const TVaultSettings& Vault, TVaultRenewal* Renewal = nullptr);

// The vault's content as written: for tests and tools that make a vault of
// their own.
void WriteVaultFile(const std::string& FileName, const TCertStore& Store,
                    const std::string& Password);

}  // namespace zelvio
