// The CA and server certificates, checked field by field in what was
// encoded (DER), not in the code's own structures.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "certs/CertificateAuthority.h"
#include "certs/LocalAddresses.h"
#include "core/Settings.h"
#include "support/TempDir.h"

namespace zelvio {
namespace {

// The certificate as it would be read back from a file.
X509* Reparsed(const TCertificate& C) {
  // With a null pointer passed in, OpenSSL allocates the buffer. Parsing moves P forward, so Der
  // keeps the start for the release. The caller owns the returned copy, which is null if the bytes
  // don't parse.
  unsigned char* Der = nullptr;
  const int Size = i2d_X509(C.Cert.get(), &Der);
  const unsigned char* P = Der;
  X509* Copy = d2i_X509(nullptr, &P, Size);
  OPENSSL_free(Der);
  return Copy;
}

// The result includes the tag and length bytes, so a serial number of 0 comes out as 02 01 00 and
// its encoding is checked along with its value.
std::string DerOf(const ASN1_INTEGER* I) {
  unsigned char* Der = nullptr;
  const int Size = i2d_ASN1_INTEGER(I, &Der);
  std::string Bytes(reinterpret_cast<char*>(Der), static_cast<size_t>(Size));
  OPENSSL_free(Der);
  return Bytes;
}

// Copies by length, since ASN.1 data need not end in a zero byte. Times can be passed too, because
// ASN1_TIME is the same structure.
std::string Text(const ASN1_STRING* S) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(S)),
                     static_cast<size_t>(ASN1_STRING_length(S)));
}

// Checks the order and string type of the entries as well as their text. A failed ASSERT leaves
// this helper only, and the calling test carries on.
void ExpectName(const X509_NAME* Name, const char* CommonName) {
  ASSERT_EQ(X509_NAME_entry_count(Name), 3);
  const std::pair<int, std::string> Expected[] = {
      {NID_countryName, "AR"}, {NID_organizationName, "Korvane SRL"}, {NID_commonName, CommonName}};
  for (int I = 0; I < 3; ++I) {
    const X509_NAME_ENTRY* E = X509_NAME_get_entry(Name, I);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(E)), Expected[I].first) << I;
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(E)), V_ASN1_PRINTABLESTRING) << I;
    EXPECT_EQ(Text(X509_NAME_ENTRY_get_data(E)), Expected[I].second);
  }
}

// "YYMMDDHHMMSSZ" of a civil time, as UTCTime writes it.
std::string UtcText(const TCivilTime& T) {
  // The year keeps its last two digits, so 2049 becomes 49.
  char Buf[32];
  std::snprintf(Buf, sizeof(Buf), "%02d%02d%02d%02d%02d%02dZ", T.Year % 100, T.Month, T.Day, T.Hour,
                T.Minute, T.Second);
  return Buf;
}

// Counts seconds since 1970 as if the civil time were UTC: 1970-01-02 00:00:01 gives 86401. No
// time zone is applied, so the result is fit for differences between two such times.
long long Seconds(const TCivilTime& T) {
  using namespace std::chrono;
  const sys_days D{year{T.Year} / month{static_cast<unsigned>(T.Month)} /
                   day{static_cast<unsigned>(T.Day)}};
  return D.time_since_epoch().count() * 86400LL + T.Hour * 3600 + T.Minute * 60 + T.Second;
}

// Works out the expected dates from the current local time, so it has to run soon after the
// certificate was made.
void ExpectValidity(X509* Cert) {
  const TCivilTime Now = LocalNow();
  TCivilTime Start = AddDays(Now, -1);
  Start.Hour = Start.Minute = Start.Second = 0;
  const ASN1_TIME* NotBefore = X509_get0_notBefore(Cert);
  EXPECT_EQ(ASN1_STRING_type(NotBefore), V_ASN1_UTCTIME);
  EXPECT_EQ(Text(NotBefore), UtcText(Start)) << "previous local day at 00:00:00";
  const ASN1_TIME* NotAfter = X509_get0_notAfter(Cert);
  EXPECT_EQ(ASN1_STRING_type(NotAfter), V_ASN1_UTCTIME);
  std::tm End{};
  // tm counts years from 1900 and months from 0, hence the corrections when Written is filled.
  ASSERT_EQ(ASN1_TIME_to_tm(NotAfter, &End), 1);
  const TCivilTime Written{End.tm_year + 1900, End.tm_mon + 1, End.tm_mday,
                           End.tm_hour,        End.tm_min,     End.tm_sec};
  // Now is taken after the certificate was made, so an exact match can't be expected; 30 seconds
  // cover the time spent on key generation and the checks before this one.
  EXPECT_NEAR(static_cast<double>(Seconds(Written) - Seconds(AddDays(Now, 823))), 0, 30)
      << "local now plus 823 days, written without conversion";
}

class CertificateProfileTest : public ::testing::Test {
 protected:
  // One CA serves the whole suite because generating a 4096-bit RSA key is slow. The tests share
  // it and must not modify it.
  static void SetUpTestSuite() { CA = new TCertificate(GenerateCACertificate()); }
  static void TearDownTestSuite() {
    delete CA;
    CA = nullptr;
  }
  static TCertificate* CA;

  test::TTempDir Dir;
  // Both variables point into Dir, which is therefore declared first. ExtraNames below has to stay
  // under the directory given as XDG_DATA_HOME.
  test::TScopedEnv Home{"HOME", Dir.Path().c_str()};
  test::TScopedEnv Data{"XDG_DATA_HOME", (Dir / "data").c_str()};
  std::string ExtraNames = Dir / "data/.korvane/zelv/san";
};
TCertificate* CertificateProfileTest::CA = nullptr;

TEST_F(CertificateProfileTest, CertificateAuthorityProfile) {
  // The copy belongs to the test and is freed at its end; the names, times and key read from it
  // are borrowed and are valid only until then.
  X509* Cert = Reparsed(*CA);
  ASSERT_NE(Cert, nullptr);
  EXPECT_EQ(X509_get_version(Cert), X509_VERSION_3);
  // The explicit length 3 keeps the final zero byte, which a plain C string would lose.
  EXPECT_EQ(DerOf(X509_get0_serialNumber(Cert)), std::string("\x02\x01\x00", 3));
  ExpectName(X509_get_subject_name(Cert), "Zelvio CA Root");
  ExpectName(X509_get_issuer_name(Cert), "Zelvio CA Root");
  ExpectValidity(Cert);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(Cert)), 4096);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(Cert)), EVP_PKEY_RSA);
  EXPECT_EQ(X509_get_signature_nid(Cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(Cert, X509_get0_pubkey(Cert)), 1) << "self-signed";

  // The extensions are fetched by position below, so their order is part of what is checked.
  ASSERT_EQ(X509_get_ext_count(Cert), 3);
  X509_EXTENSION* Basic = X509_get_ext(Cert, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(Basic)), NID_basic_constraints);
  EXPECT_EQ(X509_EXTENSION_get_critical(Basic), 1);
  // Decoding gives a new structure that the test has to free, unlike the extension itself, which
  // stays the certificate's.
  auto* Bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(Basic));
  ASSERT_NE(Bc, nullptr);
  EXPECT_NE(Bc->ca, 0);
  // A path length of 1 allows at most one intermediate CA between this one and a server
  // certificate.
  EXPECT_EQ(ASN1_INTEGER_get(Bc->pathlen), 1);
  BASIC_CONSTRAINTS_free(Bc);

  X509_EXTENSION* Usage = X509_get_ext(Cert, 1);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(Usage)), NID_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(Usage), 0);
  auto* Bits = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(Usage));
  ASSERT_NE(Bits, nullptr);
  // Goes through all nine defined usage bits, so a bit too many fails just as a missing one does.
  for (int Bit = 0; Bit < 9; ++Bit)  // keyCertSign is bit 5, cRLSign bit 6
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(Bits, Bit), Bit == 5 || Bit == 6) << "bit " << Bit;
  ASN1_BIT_STRING_free(Bits);

  // It may vouch only for local names: localhost, loopback, private and
  // link-local ranges.
  X509_EXTENSION* Constraints = X509_get_ext(Cert, 2);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(Constraints)), NID_name_constraints);
  EXPECT_EQ(X509_EXTENSION_get_critical(Constraints), 1);
  auto* Nc = static_cast<NAME_CONSTRAINTS*>(X509V3_EXT_d2i(Constraints));
  ASSERT_NE(Nc, nullptr);
  EXPECT_EQ(Nc->excludedSubtrees, nullptr);
  std::vector<std::string> Permitted;
  for (int I = 0; I < sk_GENERAL_SUBTREE_num(Nc->permittedSubtrees); ++I) {
    const GENERAL_NAME* G = sk_GENERAL_SUBTREE_value(Nc->permittedSubtrees, I)->base;
    if (G->type == GEN_DNS) {
      Permitted.push_back("DNS:" + Text(G->d.dNSName));
      continue;
    }
    ASSERT_EQ(G->type, GEN_IPADD);
    // An address constraint stores the address followed by its mask: 8 bytes for IPv4 and 32 for
    // IPv6. Half is thus 4 or 16, which selects the family and also gives the offset of the mask.
    const int Half = ASN1_STRING_length(G->d.iPAddress) / 2;
    char Addr[64], Mask[64];
    const int Family = Half == 4 ? AF_INET : AF_INET6;
    inet_ntop(Family, ASN1_STRING_get0_data(G->d.iPAddress), Addr, sizeof(Addr));
    inet_ntop(Family, ASN1_STRING_get0_data(G->d.iPAddress) + Half, Mask, sizeof(Mask));
    Permitted.push_back(std::string("IP:") + Addr + "/" + Mask);
  }
  NAME_CONSTRAINTS_free(Nc);
  EXPECT_EQ(Permitted,
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.0/255.0.0.0",
                                      "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0",
                                      "IP:192.168.0.0/255.255.0.0", "IP:169.254.0.0/255.255.0.0",
                                      "IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                      "IP:fc00::/fe00::", "IP:fe80::/ffc0::"}));
  X509_free(Cert);
}

// What a CA may vouch for: the fixed local names and ranges, the extra
// names it was made with, and nothing else; a CA of an earlier version
// (no constraints) is recognised.
TEST_F(CertificateProfileTest, NameConstraintsPermitLocalNamesOnly) {
  // Each extra pairs an is-address flag with its text, so one host name and one single address are
  // added to the fixed ranges.
  const TCertificate WithExtras =
      GenerateCACertificate(DefaultCertValidity(), {{false, "printer.lan"}, {true, "203.0.113.7"}});
  const std::tuple<bool, const char*, bool, bool> Cases[] = {
      // address?, name, permitted by the plain CA, by the one with extras
      {false, "localhost", true, true},
      {false, "LOCALHOST", true, true},
      {false, "app.localhost", true, true},
      {false, "example.com", false, false},
      {false, "localhost.example.com", false, false},
      {false, "printer.lan", false, true},
      {false, "a.printer.lan", false, true},
      {false, "xprinter.lan", false, false},
      {true, "127.5.6.7", true, true},
      {true, "10.200.0.1", true, true},
      {true, "172.31.255.255", true, true},
      {true, "172.32.0.1", false, false},
      {true, "192.168.1.20", true, true},
      {true, "169.254.9.9", true, true},
      {true, "8.8.8.8", false, false},
      {true, "203.0.113.7", false, true},
      {true, "203.0.113.8", false, false},
      {true, "::1", true, true},
      {true, "fe80::1", true, true},
      {true, "fd12:3456::1", true, true},
      {true, "2001:db8::1", false, false},
  };
  for (const auto& [IsAddress, Name, Plain, Extras] : Cases) {
    EXPECT_EQ(CAPermitsName(*CA, {IsAddress, Name}), Plain) << Name;
    EXPECT_EQ(CAPermitsName(WithExtras, {IsAddress, Name}), Extras) << Name;
  }
  EXPECT_TRUE(HasNameConstraints(*CA));

  // An unconstrained CA (as earlier versions made): no constraints found.
  X509* Old = X509_dup(CA->Cert.get());
  // Deleting detaches the extension and hands it to the caller, who must free it. This is done on
  // a duplicate, so the shared CA keeps its constraints.
  X509_EXTENSION_free(X509_delete_ext(Old, X509_get_ext_by_NID(Old, NID_name_constraints, -1)));
  EXPECT_FALSE(HasNameConstraints(MakeCertificate(Old, nullptr)));
}

TEST_F(CertificateProfileTest, ServerCertificateProfileAndNames) {
  std::filesystem::create_directories(Dir / "data/.korvane/zelv");
  test::WriteFile(ExtraNames,
                  "10.1.2.3\r\nprinter.local\n256.1.1.1\r1.2.3\n\n010.001.002.003\r\nlast.example");
  // The names are passed explicitly here, and those outside the CA's constraints, such as
  // printer.local, are kept too.
  const TCertificate Server = GenerateServerCertificate(*CA, ServerAltNames());
  X509* Cert = Reparsed(Server);
  ASSERT_NE(Cert, nullptr);
  EXPECT_EQ(X509_get_version(Cert), X509_VERSION_3);
  EXPECT_EQ(DerOf(X509_get0_serialNumber(Cert)), std::string("\x02\x01\x01", 3));
  ExpectName(X509_get_subject_name(Cert), "localhost");
  ExpectName(X509_get_issuer_name(Cert), "Zelvio CA Root");
  ExpectValidity(Cert);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(Cert)), 2048);
  EXPECT_EQ(X509_get_signature_nid(Cert), NID_sha256WithRSAEncryption);
  // The first check ties the certificate to the CA's key, the second to the private key returned
  // with it; a server needs both to hold.
  EXPECT_EQ(X509_verify(Cert, CA->Key.get()), 1) << "signed by the CA's key";
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(Cert), Server.Key.get()), 1);

  ASSERT_EQ(X509_get_ext_count(Cert), 2);
  X509_EXTENSION* San = X509_get_ext(Cert, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(San)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(San), 0);
  auto* Names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(San));
  ASSERT_NE(Names, nullptr);
  std::vector<std::string> Got;
  for (int I = 0; I < sk_GENERAL_NAME_num(Names); ++I) {
    const GENERAL_NAME* G = sk_GENERAL_NAME_value(Names, I);
    if (G->type == GEN_DNS) {
      Got.push_back("DNS:" + Text(G->d.dNSName));
    } else if (G->type == GEN_IPADD) {
      const int Size = ASN1_STRING_length(G->d.iPAddress);
      // The byte count is the only sign of the address family, so another length would make the
      // conversion below meaningless.
      ASSERT_TRUE(Size == 4 || Size == 16);
      char Address[64];
      inet_ntop(Size == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(G->d.iPAddress), Address,
                sizeof(Address));
      Got.push_back(std::string("IP:") + Address);
    } else {
      // An entry of another kind is recorded instead of skipped, so that the comparison fails on
      // it.
      Got.push_back("other");
    }
  }
  GENERAL_NAMES_free(Names);
  // Each address once: 010.001.002.003 is 10.1.2.3 again.
  std::vector<std::string> Expected{"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  for (const auto& A : GetLocalIPAddresses())
    if (A != "127.0.0.1") Expected.push_back("IP:" + A);
  for (const char* E :
       {"IP:10.1.2.3", "DNS:printer.local", "DNS:256.1.1.1", "DNS:1.2.3", "DNS:last.example"})
    if (std::find(Expected.begin(), Expected.end(), E) == Expected.end()) Expected.push_back(E);
  EXPECT_EQ(Got, Expected);

  X509_EXTENSION* Eku = X509_get_ext(Cert, 1);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(Eku)), NID_ext_key_usage);
  // A critical extension must be honoured by whoever checks the certificate, which limits its use
  // to the two purposes below.
  EXPECT_EQ(X509_EXTENSION_get_critical(Eku), 1);
  auto* Purposes = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(Eku));
  ASSERT_NE(Purposes, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(Purposes), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(Purposes, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(Purposes, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(Purposes);
  X509_free(Cert);

  // The service's certificate leaves out what its CA may not vouch for
  // (browsers would refuse the whole certificate).
  const TCertificate Served = GenerateServerCertificate(*CA);
  for (const TAltName& N : {TAltName{false, "printer.local"}, TAltName{false, "last.example"}})
    EXPECT_EQ(X509_check_host(Served.Cert.get(), N.Value.c_str(), 0, 0, nullptr), 0) << N.Value;
  EXPECT_EQ(X509_check_host(Served.Cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(Served.Cert.get(), "10.1.2.3", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(Served.Cert.get(), "::1", 0), 1);

  // A second certificate has the same serial and a new key.
  const TCertificate Again = GenerateServerCertificate(*CA, {{false, "localhost"}});
  EXPECT_EQ(DerOf(X509_get0_serialNumber(Again.Cert.get())), std::string("\x02\x01\x01", 3));
  // Only 1 means equal keys; different keys give 0 and keys that can't be compared a negative
  // number.
  EXPECT_NE(EVP_PKEY_eq(Again.Key.get(), Server.Key.get()), 1);
}

TEST_F(CertificateProfileTest, MissingExtraNamesFileIsCreatedEmpty) {
  // The temporary directory starts without the file, so this call has to create it as well as
  // return the names. The fixed names come first in the result, whatever addresses the machine
  // has.
  const std::vector<TAltName> Names = ServerAltNames();
  ASSERT_GE(Names.size(), 2u);
  EXPECT_EQ(Names[0], (TAltName{false, "localhost"}));
  EXPECT_EQ(Names[1], (TAltName{true, "127.0.0.1"}));
  EXPECT_EQ(Names[2], (TAltName{true, "::1"}));
  ASSERT_TRUE(std::filesystem::exists(ExtraNames));
  EXPECT_EQ(std::filesystem::file_size(ExtraNames), 0u);
}

TEST_F(CertificateProfileTest, TimesAfter2049AreGeneralizedTime) {
  // The two times are one second apart across the point where the encoding changes. UTCTime has
  // two year digits, and in certificates 50 to 99 mean 1950 to 1999, so 2050 needs the four-digit
  // form.
  const TCertValidity Validity{{2049, 12, 31, 23, 59, 59}, {2050, 1, 1, 0, 0, 0}};
  const TCertificate Server = GenerateServerCertificate(*CA, {{false, "localhost"}}, Validity);
  const ASN1_TIME* Start = X509_get0_notBefore(Server.Cert.get());
  const ASN1_TIME* End = X509_get0_notAfter(Server.Cert.get());
  EXPECT_EQ(ASN1_STRING_type(Start), V_ASN1_UTCTIME);
  EXPECT_EQ(Text(Start), "491231235959Z");
  EXPECT_EQ(ASN1_STRING_type(End), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(Text(End), "20500101000000Z");
  // Reading the date back must give 2050 in full, which shows that the longer form is understood
  // as well as written.
  EXPECT_EQ(CertificateNotAfter(Server), (TCivilTime{2050, 1, 1, 0, 0, 0}));
}

TEST(LocalAddressesTest, IsIPv4AddressCases) {
  // An address is four decimal parts from 0 to 255 with nothing around them. Leading zeros are
  // accepted in any number, as the last case shows: the value of a part counts, not its length.
  // Signs, spaces, empty parts and trailing letters are refused.
  const std::pair<const char*, bool> Cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"010.001.02.3", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"a.b.c.d", false},
      {"", false},
      {"1.2.3.-4", false},
      {"1.2.3.4x", false},
      {"0000000000001.2.3.4", true},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(IsIPv4Address(Text), Expected) << Text;
}

TEST(LocalAddressesTest, AddressesAreDottedIPv4) {
  // Passes without a check on a machine that reports no addresses, so it doesn't depend on a
  // network being present.
  for (const auto& A : GetLocalIPAddresses()) EXPECT_TRUE(IsIPv4Address(A)) << A;
}

}  // namespace
}  // namespace zelvio
