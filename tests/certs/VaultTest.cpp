#include "certs/Vault.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <filesystem>

#include "certs/CertError.h"
#include "certs/CertificateAuthority.h"
#include "certs/Pkcs12.h"
#include "certs/TrustInstall.h"
#include "core/Settings.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

// The password in force while the VaultPassword setting is missing. Planted vaults must use it, or
// OpenVault takes them for unreadable and replaces them.
const std::string DefaultPassword = "Hq4!rZ8wLm@2nXc^6vKe=9pYs*3dGu7b";

// Returns the raw SHA-256 digest, 32 bytes that may include zeros, so it suits comparison but not
// printing. Any change to the certificate's encoding changes it, which tells a renewed CA from an
// old one with the same names.
std::string Fingerprint(const TCertificate& C) {
  unsigned char Md[EVP_MAX_MD_SIZE];
  unsigned Size = 0;
  X509_digest(C.Cert.get(), EVP_sha256(), Md, &Size);
  return std::string(reinterpret_cast<char*>(Md), Size);
}

// Dir must stay the first member: the environment overrides and paths below are built from it in
// declaration order, and are destroyed before it.
class VaultTest : public ::testing::Test {
 protected:
  test::TTempDir Dir;
  test::TScopedEnv Home{"HOME", Dir.Path().c_str()};
  test::TScopedEnv Data{"XDG_DATA_HOME", (Dir / "data").c_str()};
  test::TScopedEnv Trust{"ZELVIO_TRUST_ROOT", (Dir / "root").c_str()};
  std::string VaultFile = Dir / "vaults/vault.db";
  std::string CAFile = Dir / "data/.korvane/zelv/zelv_ca.cer";

  void SetUp() override {
    InitConfig();
    SetConfigString("VaultFileName", VaultFile);
  }

  // A vault whose CA ends the given number of days from now.
  std::string WriteVaultEndingIn(int Days, const std::string& Password = DefaultPassword) {
    // Only the end date moves; the rest of the validity stays as a normal CA has it, so the days
    // left are what a test varies.
    TCertValidity Validity = DefaultCertValidity();
    Validity.NotAfter = AddDays(LocalNow(), Days);
    TCertStore Store;
    Store.Add(GenerateCACertificate(Validity));
    // A test may plant a vault before OpenVault has ever run, so the folder may not exist yet.
    std::filesystem::create_directories(Dir / "vaults");
    WriteVaultFile(VaultFile, Store, Password);
    return Fingerprint(Store.Certificates[0]);
  }
  // Reads the file anew at each call, so it shows the copy as the latest OpenVault left it.
  std::string CopyFingerprint() { return Fingerprint(CertificateFromPem(test::ReadFile(CAFile))); }
};

TEST_F(VaultTest, OpenCreatesAVaultOnlyItsOwnerReads) {
  const TCertStore Store = OpenVault(ReadVaultSettings(&Settings()));
  ASSERT_EQ(Store.Certificates.size(), 1u);
  ASSERT_TRUE(Store.Certificates[0].Key);
  struct stat St {};
  ASSERT_EQ(stat(VaultFile.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(St.st_uid, geteuid());
  EXPECT_EQ(CopyFingerprint(), Fingerprint(Store.Certificates[0]));
  EXPECT_EQ(test::ReadFile(CAFile).find("PRIVATE"), std::string::npos);

  // Opened again: the same CA, and a lost CA copy comes back.
  std::filesystem::remove(CAFile);
  const TCertStore Again = OpenVault(ReadVaultSettings(&Settings()));
  EXPECT_EQ(Fingerprint(Again.Certificates[0]), Fingerprint(Store.Certificates[0]));
  EXPECT_EQ(CopyFingerprint(), Fingerprint(Store.Certificates[0]));
}

TEST_F(VaultTest, VaultUsesTheLegacyAlgorithmsAndThePasswordSetting) {
  SetConfigString("VaultPassword", "another secret");
  const TCertStore Store = OpenVault(ReadVaultSettings(&Settings()));
  const std::string Bytes = test::ReadFile(VaultFile);
  EXPECT_THROW(LoadCertStoreFromPkcs12(Bytes, DefaultPassword), ECertificate);
  EXPECT_EQ(LoadCertStoreFromPkcs12(Bytes, "another secret").Certificates.size(), 1u);

  // Read the bags' algorithms from the file itself.
  const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data());
  PKCS12* P12 = d2i_PKCS12(nullptr, &P, static_cast<long>(Bytes.size()));
  ASSERT_NE(P12, nullptr);
  STACK_OF(PKCS7)* Safes = PKCS12_unpack_authsafes(P12);
  ASSERT_NE(Safes, nullptr);
  int EncryptedCerts = 0, ShroudedKeys = 0;
  for (int I = 0; I < sk_PKCS7_num(Safes); ++I) {
    PKCS7* Safe = sk_PKCS7_value(Safes, I);
    if (OBJ_obj2nid(Safe->type) == NID_pkcs7_encrypted) {
      const X509_ALGOR* Alg = Safe->d.encrypted->enc_data->algorithm;
      EXPECT_EQ(OBJ_obj2nid(Alg->algorithm), NID_pbe_WithSHA1And40BitRC2_CBC);
      ++EncryptedCerts;
    } else if (OBJ_obj2nid(Safe->type) == NID_pkcs7_data) {
      STACK_OF(PKCS12_SAFEBAG)* Bags = PKCS12_unpack_p7data(Safe);
      for (int J = 0; J < sk_PKCS12_SAFEBAG_num(Bags); ++J) {
        const PKCS12_SAFEBAG* Bag = sk_PKCS12_SAFEBAG_value(Bags, J);
        if (PKCS12_SAFEBAG_get_nid(Bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* Alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(Bag), &Alg, nullptr);
        EXPECT_EQ(OBJ_obj2nid(Alg->algorithm), NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
        ++ShroudedKeys;
      }
      sk_PKCS12_SAFEBAG_pop_free(Bags, PKCS12_SAFEBAG_free);
    }
  }
  EXPECT_EQ(EncryptedCerts, 1);
  EXPECT_EQ(ShroudedKeys, 1);
  sk_PKCS7_pop_free(Safes, PKCS7_free);
  PKCS12_free(P12);
}

TEST_F(VaultTest, CAEndingInFourteenDaysIsReplacedSixteenIsKept) {
  const std::string Old = WriteVaultEndingIn(14);
  const TCertStore Renewed = OpenVault(ReadVaultSettings(&Settings()));
  EXPECT_NE(Fingerprint(Renewed.Certificates[0]), Old);
  EXPECT_EQ(CopyFingerprint(), Fingerprint(Renewed.Certificates[0]));
  EXPECT_GT(CertificateNotAfter(Renewed.Certificates[0]), AddDays(LocalNow(), 800));

  const std::string Kept = WriteVaultEndingIn(16);
  TVaultRenewal Renewal;
  EXPECT_EQ(Fingerprint(OpenVault(ReadVaultSettings(&Settings()), &Renewal).Certificates[0]), Kept);
  EXPECT_FALSE(Renewal.Renewed);
  EXPECT_EQ(CopyFingerprint(), Kept);
}

// A CA is also replaced when it may vouch for any site (an earlier
// version's) or when the extra names file gains a name it does not cover;
// the caller learns which CA went, to trust the new one where it was.
TEST_F(VaultTest, CAIsRenewedForConstraintsAndNewExtraNames) {
  const std::string Kept = WriteVaultEndingIn(400);
  std::filesystem::create_directories(Dir / "data/.korvane/zelv");
  const std::string ExtraNames = Dir / "data/.korvane/zelv/san";
  test::WriteFile(ExtraNames, "192.168.7.7\nsub.localhost\n");
  TVaultRenewal Renewal;
  EXPECT_EQ(Fingerprint(OpenVault(ReadVaultSettings(&Settings()), &Renewal).Certificates[0]), Kept)
      << "covered already";
  EXPECT_FALSE(Renewal.Renewed);

  test::WriteFile(ExtraNames, "192.168.7.7\nprinter.example\n");
  const TCertStore Renewed = OpenVault(ReadVaultSettings(&Settings()), &Renewal);
  EXPECT_TRUE(Renewal.Renewed);
  EXPECT_EQ(Fingerprint(Renewal.OldCA), Kept);
  EXPECT_TRUE(CAPermitsName(Renewed.Certificates[0], {false, "printer.example"}));
  EXPECT_EQ(Fingerprint(OpenVault(ReadVaultSettings(&Settings()), &Renewal).Certificates[0]),
            Fingerprint(Renewed.Certificates[0]));
  EXPECT_FALSE(Renewal.Renewed) << "the new CA serves on";

  // A CA without name constraints.
  TCertStore Old;
  Old.Add(GenerateCACertificate());
  X509_EXTENSION_free(X509_delete_ext(
      Old.Certificates[0].Cert.get(),
      X509_get_ext_by_NID(Old.Certificates[0].Cert.get(), NID_name_constraints, -1)));
  X509_sign(Old.Certificates[0].Cert.get(), Old.Certificates[0].Key.get(), EVP_sha256());
  WriteVaultFile(VaultFile, Old, DefaultPassword);
  const TCertStore Constrained = OpenVault(ReadVaultSettings(&Settings()), &Renewal);
  EXPECT_TRUE(Renewal.Renewed);
  EXPECT_EQ(Fingerprint(Renewal.OldCA), Fingerprint(Old.Certificates[0]));
  EXPECT_TRUE(HasNameConstraints(Constrained.Certificates[0]));
}

TEST_F(VaultTest, UnreadableVaultIsReplacedWithANewCA) {
  const std::string Stale = "stale copy";
  for (const std::string Kind : {"wrong password", "random bytes", "empty file"}) {
    std::filesystem::create_directories(Dir / "vaults");
    if (Kind == "wrong password") WriteVaultEndingIn(400, "not the password");
    if (Kind == "random bytes") test::WriteFile(VaultFile, std::string(3000, '\x5a'));
    if (Kind == "empty file") test::WriteFile(VaultFile, "");
    std::filesystem::create_directories(Dir / "data/.korvane/zelv");
    test::WriteFile(CAFile, Stale);
    test::TRecordingLog Log;
    TCertStore Store;
    ASSERT_NO_THROW(Store = OpenVault(ReadVaultSettings(&Settings()))) << Kind;
    ASSERT_EQ(Store.Certificates.size(), 1u) << Kind;
    EXPECT_EQ(CopyFingerprint(), Fingerprint(Store.Certificates[0])) << Kind;
    EXPECT_NO_THROW(LoadCertStoreFromPkcs12(test::ReadFile(VaultFile), DefaultPassword)) << Kind;
    EXPECT_EQ(Log.All().find(DefaultPassword), std::string::npos) << "never logged";
  }
}

TEST_F(VaultTest, VaultFileNameSettingAndItsDefault) {
  EXPECT_EQ(GetVaultFileName(ReadVaultSettings(&Settings())), VaultFile);
  // The default is the user's data folder (no vault beside this test
  // program).
  const std::string Own = Dir / "data/.korvane/zelv/vault.db";
  SetConfigString("VaultFileName", "");
  EXPECT_EQ(GetVaultFileName(ReadVaultSettings(&Settings())), Own) << "empty is like missing";
  DeleteConfigValue("VaultFileName");
  EXPECT_EQ(GetVaultFileName(ReadVaultSettings(&Settings())), Own);
  EXPECT_EQ(GetNewVaultFileName(ReadVaultSettings(&Settings())), Own);
  OpenVault(ReadVaultSettings(&Settings()));
  EXPECT_TRUE(std::filesystem::exists(Own));
  EXPECT_EQ(GetCAFileName(), CAFile);
}

TEST_F(VaultTest, ErrorsCarryTheirTexts) {
  const std::string Wrap =
      "Could not create the certificates vault. Try to run the certificates reconfiguration in "
      "admin mode. Error:\r\n";
  // The CA copy's name is taken by a folder.
  std::filesystem::create_directories(CAFile);
  try {
    CreateVault(ReadVaultSettings(&Settings()));
    FAIL() << "no error";
  } catch (const ECertificate& E) {
    EXPECT_EQ(E.what(), Wrap + "Could not create the CA certificate copy.");
  }
  std::filesystem::remove(CAFile);
  // The vault's name is taken by a folder.
  std::filesystem::create_directories(VaultFile);
  try {
    CreateVault(ReadVaultSettings(&Settings()));
    FAIL() << "no error";
  } catch (const ECertificate& E) {
    EXPECT_EQ(E.what(), Wrap + "Could not create the certificates vault.");
  }
  try {
    OpenVault(ReadVaultSettings(&Settings()));
    FAIL() << "no error";
  } catch (const ECertificate& E) {
    EXPECT_STREQ(E.what(),
                 "Could not open the certificate vault. Please verify if another process is using "
                 "it.");
  }
}

TEST_F(VaultTest, StartUpStoreHoldsOnlyAFreshServerCertificate) {
  // No vault yet: the certificates are installed first (into the test's
  // trust folders).
  const TCertStore First = PrepareServerCertStore(ReadVaultSettings(&Settings()));
  ASSERT_TRUE(std::filesystem::exists(VaultFile));
  EXPECT_FALSE(std::filesystem::is_empty(Dir / "root/usr/local/share/ca-certificates"));
  const TCertStore Second = PrepareServerCertStore(ReadVaultSettings(&Settings()));
  for (const TCertStore* S : {&First, &Second}) {
    ASSERT_EQ(S->Certificates.size(), 1u);
    ASSERT_TRUE(S->Certificates[0].Key);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(S->Certificates[0].Cert.get())), 1);
    const TCertificate CA = CertificateFromPem(test::ReadFile(CAFile));
    EXPECT_EQ(X509_verify(S->Certificates[0].Cert.get(), X509_get0_pubkey(CA.Cert.get())), 1);
  }
  EXPECT_NE(EVP_PKEY_eq(First.Certificates[0].Key.get(), Second.Certificates[0].Key.get()), 1)
      << "a new key at every start";
}

}  // namespace
}  // namespace zelvio
