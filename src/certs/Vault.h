#pragma once
// The certificate vault: a PKCS#12 file holding the local CA with its
// private key, protected by the setting VaultPassword, and the CA's plain
// copy "zelv_ca.cer" (PEM) in the user's data folder.
#include <string>

#include "certs/CertStore.h"

namespace zelvio {

// The folder of the running executable, with a trailing "/".
std::string GetInstallationDir();
// The setting VaultFileName when not empty, else the installation folder +
// "vault.db".
std::string GetVaultFileName();
// The data folder + "zelv_ca.cer".
std::string GetCAFileName();
// The setting VaultPassword (its default is the built-in password).
std::string GetVaultPassword();

// Makes a new CA and writes the vault (mode 0600, owned by the user the
// service runs for) and the CA copy. Without administrator rights an
// elevated copy of the program does it ("-c"). Throws ECertificate.
void CreateVault();

// The vault's CA with its private key at index 0. Creates the vault when it
// is missing, replaces it when it cannot be read with the password or its CA
// ends in less than 15 days, and refreshes the CA copy. Throws ECertificate.
TCertStore OpenVault();

// The vault's content as written: for tests and tools that make a vault of
// their own.
void WriteVaultFile(const std::string& FileName, const TCertStore& Store,
                    const std::string& Password);

}  // namespace zelvio
