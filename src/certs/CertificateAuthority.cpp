/*
 * Creates a self-signed root CA and the server certificate it signs, and limits through name
 * constraints which names that CA can vouch for. GenerateServerCertificate(CA) gathers names with
 * ServerAltNames, drops those CAPermitsName refuses and passes the rest to the overload that
 * builds and signs. Addresses are compared as the bytes AddressBytes yields, so different
 * spellings of one address count as the same. Failed OpenSSL steps become ECertificate through
 * Check, which also empties the error queue. Smart pointers own the OpenSSL objects while a
 * certificate is built, and the finished pair leaves as a TCertificate.
 */
#include "certs/CertificateAuthority.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "certs/CertError.h"
#include "certs/LocalAddresses.h"
#include "core/AtomicFile.h"
#include "core/Elevation.h"
#include "core/EventLog.h"
#include "core/KorUtils.h"

namespace zelvio {

namespace {

// The free function is a template argument, so the deleter has no state and the unique_ptr stays
// the size of a plain pointer.
template <typename T, void (*Free)(T*)>
struct TDeleter {
  void operator()(T* P) const { Free(P); }
};
using TX509Ptr = std::unique_ptr<X509, TDeleter<X509, X509_free>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TDeleter<EVP_PKEY, EVP_PKEY_free>>;
using TNamesPtr = std::unique_ptr<GENERAL_NAMES, TDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using TBioPtr = std::unique_ptr<BIO, TDeleter<BIO, BIO_free_all>>;

// Call it right after the OpenSSL step it judges: the message takes the oldest queued error, and
// another call in between could add its own.
void Check(bool Ok, const std::string& Step) {
  if (!Ok) throw ECertificate(Step + ": " + OpenSslErrorText());
}

// RFC 5280: UTCTime up to 2049, GeneralizedTime from 2050.
void SetTime(X509* Cert, const TCivilTime& T, bool Start) {
  char Text[32];
  ASN1_TIME* Time = nullptr;
  // UTCTime has a two-digit year and GeneralizedTime four digits. 2049-03-05 04:06:07 becomes
  // 490305040607Z, and the same moment a year later becomes 20500305040607Z.
  if (T.Year <= 2049) {
    std::snprintf(Text, sizeof(Text), "%02d%02d%02d%02d%02d%02dZ", T.Year % 100, T.Month, T.Day,
                  T.Hour, T.Minute, T.Second);
    Time = ASN1_UTCTIME_new();
    Check(Time != nullptr && ASN1_UTCTIME_set_string(Time, Text) == 1, "UTCTime");
  } else {
    std::snprintf(Text, sizeof(Text), "%04d%02d%02d%02d%02d%02dZ", T.Year, T.Month, T.Day, T.Hour,
                  T.Minute, T.Second);
    Time = ASN1_GENERALIZEDTIME_new();
    Check(Time != nullptr && ASN1_GENERALIZEDTIME_set_string(Time, Text) == 1, "GeneralizedTime");
  }
  // The set1 functions copy the time, so it is freed at once, before Check can throw.
  const int Ok = Start ? X509_set1_notBefore(Cert, Time) : X509_set1_notAfter(Cert, Time);
  ASN1_STRING_free(Time);
  Check(Ok == 1, "certificate validity");
}

// Name is the certificate's own subject object, so the entries change it in place. Each is
// appended, which makes the array order the order in the encoded name.
void SetName(X509_NAME* Name, const char* CommonName) {
  const std::pair<int, const char*> Parts[] = {
      {NID_countryName, "AR"}, {NID_organizationName, "Korvane SRL"}, {NID_commonName, CommonName}};
  for (const auto& [Nid, Value] : Parts)
    Check(X509_NAME_add_entry_by_NID(Name, Nid, V_ASN1_PRINTABLESTRING,
                                     reinterpret_cast<const unsigned char*>(Value), -1, -1, 0) == 1,
          "certificate name");
}

// Value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so Ext is freed whether or not the call worked.
void AddExtension(X509* Cert, int Nid, const char* Value) {
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  X509V3_set_ctx(&Ctx, Cert, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* Ext = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value);
  Check(Ext != nullptr, "certificate extension");
  const int Ok = X509_add_ext(Cert, Ext, -1);
  X509_EXTENSION_free(Ext);
  Check(Ok == 1, "certificate extension");
}

TKeyPtr NewRsaKey(unsigned Bits) {
  TKeyPtr Key(EVP_RSA_gen(Bits));
  Check(Key != nullptr, "RSA key generation");
  return Key;
}

// A certificate with the common parts of both profiles filled in.
TX509Ptr NewCertificate(long Serial, const char* CommonName, const TCertValidity& Validity,
                        EVP_PKEY* Key) {
  // Issuer, extensions and signature are left to the caller. The signature must come last, because
  // it covers everything set before it.
  TX509Ptr Cert(X509_new());
  Check(Cert != nullptr, "certificate");
  Check(X509_set_version(Cert.get(), X509_VERSION_3) == 1, "certificate version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), Serial) == 1, "serial number");
  SetName(X509_get_subject_name(Cert.get()), CommonName);
  SetTime(Cert.get(), Validity.NotBefore, true);
  SetTime(Cert.get(), Validity.NotAfter, false);
  // The certificate takes its own reference to the key, so the caller's pointer stays valid and
  // still has to be freed.
  Check(X509_set_pubkey(Cert.get(), Key) == 1, "certificate key");
  return Cert;
}

// The address's bytes (4 or 16); empty when the text is no address.
// IsIPv4Address accepts leading zeros, which inet_pton refuses: IPv4 is read
// by hand.
std::string AddressBytes(const std::string& Text) {
  if (Text.find(':') != std::string::npos) {
    unsigned char Bytes[16];
    if (inet_pton(AF_INET6, Text.c_str(), Bytes) != 1) return {};
    return std::string(reinterpret_cast<char*>(Bytes), 16);
  }
  if (!IsIPv4Address(Text)) return {};
  std::string Bytes;
  unsigned Value = 0;
  for (const char Ch : Text + ".") {
    if (Ch == '.') {
      Bytes += static_cast<char>(Value);
      Value = 0;
    } else {
      Value = Value * 10 + static_cast<unsigned>(Ch - '0');
    }
  }
  return Bytes;
}

// AddressOctets holds 4 or 16 bytes for an alternative name, but 8 or 32 for a constraint, where
// the mask follows the address. The caller owns the result.
GENERAL_NAME* MakeGeneralName(bool IsAddress, const std::string& Value,
                              const std::string& AddressOctets) {
  GENERAL_NAME* G = GENERAL_NAME_new();
  Check(G != nullptr, "subject alternative name");
  if (IsAddress) {
    ASN1_OCTET_STRING* Ip = ASN1_OCTET_STRING_new();
    // Empty octets mean that the text was no address. That is refused with an exception naming the
    // value, so a wrong entry does not end up in a certificate.
    if (Ip == nullptr || AddressOctets.empty() ||
        ASN1_OCTET_STRING_set(Ip, reinterpret_cast<const unsigned char*>(AddressOctets.data()),
                              static_cast<int>(AddressOctets.size())) != 1) {
      ASN1_OCTET_STRING_free(Ip);
      GENERAL_NAME_free(G);
      throw ECertificate("subject alternative name " + Value);
    }
    // set0 hands Ip over to G, so from here on freeing G frees both.
    GENERAL_NAME_set0_value(G, GEN_IPADD, Ip);
  } else {
    ASN1_IA5STRING* Dns = ASN1_IA5STRING_new();
    if (Dns == nullptr || ASN1_STRING_set(Dns, Value.data(), static_cast<int>(Value.size())) != 1) {
      ASN1_IA5STRING_free(Dns);
      GENERAL_NAME_free(G);
      throw ECertificate("subject alternative name " + Value);
    }
    GENERAL_NAME_set0_value(G, GEN_DNS, Dns);
  }
  return G;
}

GENERAL_NAME* MakeAltName(const TAltName& Name) {
  return MakeGeneralName(Name.IsAddress, Name.Value,
                         Name.IsAddress ? AddressBytes(Name.Value) : std::string());
}

// The ranges every CA may vouch for: loopback, private and link-local
// addresses of both families, as address and mask.
struct TRange {
  const char* Address;
  const char* Mask;
};
constexpr TRange PermittedRanges[] = {
    {"127.0.0.0", "255.0.0.0"},     {"10.0.0.0", "255.0.0.0"},
    {"172.16.0.0", "255.240.0.0"},  {"192.168.0.0", "255.255.0.0"},
    {"169.254.0.0", "255.255.0.0"}, {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {"fc00::", "fe00::"},           {"fe80::", "ffc0::"},
};

void AddNameConstraints(X509* Cert, const std::vector<TAltName>& PermittedNames) {
  using TConstraintsPtr =
      std::unique_ptr<NAME_CONSTRAINTS, TDeleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;
  TConstraintsPtr Constraints(NAME_CONSTRAINTS_new());
  Check(Constraints != nullptr, "name constraints");
  // The subtree list is an optional field that a new NAME_CONSTRAINTS leaves null, so it is
  // created here. Constraints then owns it and each subtree pushed.
  Constraints->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  Check(Constraints->permittedSubtrees != nullptr, "name constraints");
  std::vector<std::string> Seen;
  // Adds one permitted subtree unless the same one is already there. Addresses are compared by
  // their octets and DNS names without regard to case, so a listed "LOCALHOST" adds nothing.
  auto Permit = [&](bool IsAddress, const std::string& Value, const std::string& Octets) {
    const std::string Key = (IsAddress ? "ip:" + Octets : "dns:" + AsciiLower(Value));
    for (const auto& S : Seen)
      if (S == Key) return;
    Seen.push_back(Key);
    GENERAL_SUBTREE* Subtree = GENERAL_SUBTREE_new();
    Check(Subtree != nullptr, "name constraints");
    // A new subtree comes with an empty base name, which is freed to make room. The pointer is
    // cleared because MakeGeneralName may throw, and freeing the subtree would then free the old
    // base a second time.
    GENERAL_NAME_free(Subtree->base);
    Subtree->base = nullptr;
    try {
      Subtree->base = MakeGeneralName(IsAddress, Value, Octets);
    } catch (...) {
      GENERAL_SUBTREE_free(Subtree);
      throw;
    }
    // The list owns the subtree only after a successful push; until then it has to be freed here.
    if (sk_GENERAL_SUBTREE_push(Constraints->permittedSubtrees, Subtree) <= 0) {
      GENERAL_SUBTREE_free(Subtree);
      Check(false, "name constraints");
    }
  };
  Permit(false, "localhost", {});
  for (const auto& R : PermittedRanges)
    Permit(true, R.Address, AddressBytes(R.Address) + AddressBytes(R.Mask));
  for (const auto& Name : PermittedNames) {
    if (!Name.IsAddress) {
      // Blank names are skipped because an empty DNS constraint matches every DNS name and would
      // lift the restriction.
      if (!Trim(Name.Value).empty()) Permit(false, Name.Value, {});
      continue;
    }
    const std::string Bytes = AddressBytes(Name.Value);
    // An entry that is no address is passed over here; handed to Permit, it would make the whole
    // CA generation throw.
    if (Bytes.empty()) continue;
    Permit(true, Name.Value, Bytes + std::string(Bytes.size(), '\xff'));
  }
  // The 1 marks the extension critical, so a verifier that cannot process name constraints has to
  // reject the chain instead of ignoring the limits. The content is encoded into the certificate,
  // and Constraints is still freed here.
  Check(X509_add1_ext_i2d(Cert, NID_name_constraints, Constraints.get(), 1, X509V3_ADD_APPEND) == 1,
        "name constraints");
}

// std::tm counts years from 1900 and months from 0, so 126 and 0 become January 2026.
TCivilTime FromTm(const std::tm& T) {
  return {T.tm_year + 1900, T.tm_mon + 1, T.tm_mday, T.tm_hour, T.tm_min, T.tm_sec};
}

}  // namespace

std::string OpenSslErrorText() {
  const unsigned long Code = ERR_get_error();
  // Clears the errors queued behind the one just taken, so they cannot turn up in the message of a
  // later failure.
  ERR_clear_error();
  if (Code == 0) return "unknown error";
  char Text[256];
  ERR_error_string_n(Code, Text, sizeof(Text));
  return Text;
}

TCivilTime LocalNow() {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  return FromTm(Local);
}

// Counts in calendar days, across month and year ends, and keeps the time of day. One day before
// 2026-03-01 is 2026-02-28. T must hold a valid date.
TCivilTime AddDays(const TCivilTime& T, int Days) {
  using namespace std::chrono;
  const year_month_day Date{sys_days{year{T.Year} / month{static_cast<unsigned>(T.Month)} /
                                     day{static_cast<unsigned>(T.Day)}} +
                            days{Days}};
  TCivilTime R = T;
  R.Year = static_cast<int>(Date.year());
  R.Month = static_cast<int>(static_cast<unsigned>(Date.month()));
  R.Day = static_cast<int>(static_cast<unsigned>(Date.day()));
  return R;
}

// Starts at midnight of the day before, so a client whose clock runs a little behind already
// accepts the certificate. Made at 15:00, it spans 824 days and 15 hours; the span stays below 825
// days at any hour.
TCertValidity DefaultCertValidity() {
  const TCivilTime Now = LocalNow();
  TCivilTime Start = AddDays(Now, -1);
  Start.Hour = Start.Minute = Start.Second = 0;
  return {Start, AddDays(Now, 823)};
}

TCertificate GenerateCACertificate(const TCertValidity& Validity,
                                   const std::vector<TAltName>& PermittedNames) {
  TKeyPtr Key = NewRsaKey(4096);
  TX509Ptr Cert = NewCertificate(0, "Zelvio CA Root", Validity, Key.get());
  // Issuer and subject are the same name, and the key that signs is the certificate's own, which
  // makes this a root.
  Check(X509_set_issuer_name(Cert.get(), X509_get_subject_name(Cert.get())) == 1, "issuer");
  // pathlen:1 allows at most one intermediate CA between this root and a server certificate.
  AddExtension(Cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
  AddExtension(Cert.get(), NID_key_usage, "keyCertSign,cRLSign");
  AddNameConstraints(Cert.get(), PermittedNames);
  // X509_sign returns the signature's size, so a positive value means success. It comes after the
  // extensions because they are covered by the signature.
  Check(X509_sign(Cert.get(), Key.get(), EVP_sha256()) > 0, "CA certificate signature");
  return MakeCertificate(Cert.release(), Key.release());
}

bool HasNameConstraints(const TCertificate& CA) {
  return CA.Cert && X509_get_ext_by_NID(CA.Cert.get(), NID_name_constraints, -1) >= 0;
}

// Tells whether the CA's permitted subtrees admit Name. A CA without the extension admits
// everything, while one whose extension cannot be decoded admits nothing.
bool CAPermitsName(const TCertificate& CA, const TAltName& Name) {
  if (!HasNameConstraints(CA)) return true;
  NAME_CONSTRAINTS* Constraints = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(CA.Cert.get(), NID_name_constraints, nullptr, nullptr));
  if (Constraints == nullptr) return false;  // present but unreadable
  const std::string Bytes = Name.IsAddress ? AddressBytes(Name.Value) : std::string();
  const std::string Dns = AsciiLower(Name.Value);
  // Constraints bind only the kinds of name they mention. This flag records whether a subtree of
  // Name's kind was seen; IPv4 and IPv6 count as separate kinds.
  bool FormConstrained = false;
  bool Permitted = false;
  for (int I = 0; I < sk_GENERAL_SUBTREE_num(Constraints->permittedSubtrees); ++I) {
    const GENERAL_NAME* Base = sk_GENERAL_SUBTREE_value(Constraints->permittedSubtrees, I)->base;
    if (Name.IsAddress && Base->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* Range = Base->d.iPAddress;
      // A range is address plus mask, so 4 address bytes go with 8 and 16 with 32. Ranges of the
      // other family are skipped and leave the flag alone.
      if (static_cast<size_t>(Range->length) != Bytes.size() * 2) continue;
      FormConstrained = true;
      bool Match = true;
      for (size_t B = 0; B < Bytes.size(); ++B)
        Match = Match && ((static_cast<unsigned char>(Bytes[B]) & Range->data[Bytes.size() + B]) ==
                          (Range->data[B] & Range->data[Bytes.size() + B]));
      Permitted = Permitted || Match;
    } else if (!Name.IsAddress && Base->type == GEN_DNS) {
      FormConstrained = true;
      std::string Domain = AsciiLower(
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Base->d.dNSName)),
                      static_cast<size_t>(ASN1_STRING_length(Base->d.dNSName))));
      // With the domain example.com, pos.example.com passes because a dot stands before the
      // matching end, while badexample.com fails because a "d" stands there.
      if (!Domain.empty() && Domain.front() == '.') Domain.erase(0, 1);
      // The name itself or any name below it (RFC 5280).
      Permitted = Permitted || Dns == Domain ||
                  (Dns.size() > Domain.size() &&
                   Dns.compare(Dns.size() - Domain.size(), Domain.size(), Domain) == 0 &&
                   Dns[Dns.size() - Domain.size() - 1] == '.');
    }
  }
  NAME_CONSTRAINTS_free(Constraints);
  return Permitted || !FormConstrained;
}

// Names the CA may not vouch for are left out and logged. A client that enforces the constraints
// would reject the whole certificate over a single name outside them.
TCertificate GenerateServerCertificate(const TCertificate& CA) {
  std::vector<TAltName> Names;
  for (auto& Name : ServerAltNames()) {
    if (CAPermitsName(CA, Name))
      Names.push_back(std::move(Name));
    else
      ProcessLog().Warning("The server certificate leaves out " + Name.Value +
                           ": the CA may not vouch for it");
  }
  return GenerateServerCertificate(CA, Names);
}

TCertificate GenerateServerCertificate(const TCertificate& CA, const std::vector<TAltName>& Names,
                                       const TCertValidity& Validity) {
  // Checked before the key is generated, since signing needs the CA's private key and
  // CertificateFromPem, for one, returns certificates without it.
  if (!CA.Cert || !CA.Key) throw ECertificate("The CA certificate has no private key");
  TKeyPtr Key = NewRsaKey(2048);
  TX509Ptr Cert = NewCertificate(1, "localhost", Validity, Key.get());
  // Copied from the CA's subject, because verifiers find the issuing certificate by comparing
  // these two names.
  Check(X509_set_issuer_name(Cert.get(), X509_get_subject_name(CA.Cert.get())) == 1, "issuer");

  TNamesPtr AltNames(sk_GENERAL_NAME_new_null());
  Check(AltNames != nullptr, "subject alternative names");
  for (const auto& Name : Names) {
    GENERAL_NAME* G = MakeAltName(Name);
    // The list takes ownership of G only when the push succeeds, so a failed push frees it here.
    if (sk_GENERAL_NAME_push(AltNames.get(), G) <= 0) {
      GENERAL_NAME_free(G);
      Check(false, "subject alternative names");
    }
  }
  Check(X509_add1_ext_i2d(Cert.get(), NID_subject_alt_name, AltNames.get(), 0, X509V3_ADD_APPEND) ==
            1,
        "subject alternative names");
  AddExtension(Cert.get(), NID_ext_key_usage, "critical,serverAuth,clientAuth");
  // Signed with the CA's key, not the new one. The new key goes back to the caller next to the
  // certificate.
  Check(X509_sign(Cert.get(), CA.Key.get(), EVP_sha256()) > 0, "server certificate signature");
  return MakeCertificate(Cert.release(), Key.release());
}

std::string GetExtraNamesFileName() { return GetDataFolder() + "san"; }

// Reads one name per line, skipping blank lines. When stat fails, an empty file is created and no
// names are returned, so the first call can write to disk.
std::vector<TAltName> ReadExtraNames(const std::string& FileName) {
  struct stat St {};
  if (stat(FileName.c_str(), &St) != 0) {
    ForceUserDirectories(std::filesystem::path(FileName).parent_path().string());
    WriteFileAtomically(FileName, "", 0644);
    OwnToInvokingUser(FileName);
    return {};
  }
  const std::string Text = ReadWholeFile(FileName);
  std::vector<TAltName> Names;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(Start, End - Start);
    if (!Trim(Line).empty()) Names.push_back({IsIPv4Address(Line), Line});
    // CR LF, LF or CR end a line.
    Start = End;
    // In "a\r\nb" the first line ends at 1, and the CR LF pair moves Start to 3. At the end of the
    // text Start equals its size and the loop stops.
    if (Start < Text.size())
      Start += (Text[Start] == '\r' && Start + 1 < Text.size() && Text[Start + 1] == '\n') ? 2 : 1;
  }
  return Names;
}

std::vector<TAltName> ServerAltNames() {
  std::vector<TAltName> Names;
  std::vector<std::string> Keys;
  auto Add = [&](TAltName Name) {
    // An address is the same written with leading zeros; DNS names ignore
    // letter case.
    const std::string Key =
        Name.IsAddress ? "ip:" + AddressBytes(Name.Value) : "dns:" + AsciiLower(Name.Value);
    for (const auto& K : Keys)
      if (K == Key) return;
    Keys.push_back(Key);
    Names.push_back(std::move(Name));
  };
  Add({false, "localhost"});
  Add({true, "127.0.0.1"});
  Add({true, "::1"});
  for (const auto& Address : GetLocalIPAddresses()) Add({true, Address});
  for (auto& Name : ReadExtraNames(GetExtraNamesFileName())) Add(std::move(Name));
  return Names;
}

std::string CertificateToPem(const TCertificate& C) {
  TBioPtr Bio(BIO_new(BIO_s_mem()));
  Check(Bio != nullptr && C.Cert && PEM_write_bio_X509(Bio.get(), C.Cert.get()) == 1,
        "PEM encoding");
  char* Data = nullptr;
  // Data points into the BIO's own buffer, which has no terminating zero. The string is therefore
  // built with the size, before Bio is freed on return.
  const long Size = BIO_get_mem_data(Bio.get(), &Data);
  return std::string(Data, static_cast<size_t>(Size));
}

// The BIO reads Pem in place without copying it, which works because Pem outlives it. The first
// certificate in the text is taken, and Key stays null.
TCertificate CertificateFromPem(const std::string& Pem) {
  TBioPtr Bio(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())));
  X509* Cert = Bio ? PEM_read_bio_X509(Bio.get(), nullptr, nullptr, nullptr) : nullptr;
  Check(Cert != nullptr, "PEM decoding");
  return MakeCertificate(Cert, nullptr);
}

// The fields are in UTC, as ASN1_TIME_to_tm delivers them, while LocalNow returns local time.
// Allow for the offset when comparing the two.
TCivilTime CertificateNotAfter(const TCertificate& C) {
  std::tm T{};
  Check(C.Cert && ASN1_TIME_to_tm(X509_get0_notAfter(C.Cert.get()), &T) == 1, "validity end");
  return FromTm(T);
}

}  // namespace zelvio
