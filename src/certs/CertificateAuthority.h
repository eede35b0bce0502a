#pragma once
// The local certificate authority and the server certificate it issues.
// Both are X.509 v3, signed with SHA-256 and RSA, with times from the local
// clock written into the certificate as they are (no conversion to UTC).
#include <string>
#include <tuple>
#include <vector>

#include "certs/CertStore.h"

namespace zelvio {

// A date and time as the clock shows it, without a zone.
struct TCivilTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  auto Fields() const { return std::tie(Year, Month, Day, Hour, Minute, Second); }
  bool operator==(const TCivilTime& O) const { return Fields() == O.Fields(); }
  bool operator<(const TCivilTime& O) const { return Fields() < O.Fields(); }
  bool operator>(const TCivilTime& O) const { return O < *this; }
};

// The local clock now.
TCivilTime LocalNow();
// The same clock time Days calendar days later (earlier when negative).
TCivilTime AddDays(const TCivilTime& T, int Days);

struct TCertValidity {
  TCivilTime NotBefore, NotAfter;
};
// The previous local day at 00:00:00 up to now plus 823 days.
TCertValidity DefaultCertValidity();

// A subject alternative name: an IP address (IPv4, or IPv6 when it holds a
// ":") or a DNS name.
struct TAltName {
  bool IsAddress = false;
  std::string Value;
  bool operator==(const TAltName&) const = default;
};

// The CA: serial 0, C=AR, O=Korvane SRL, CN=Zelvio CA Root, RSA 4096,
// basicConstraints (critical, CA, path length 1), keyUsage keyCertSign and
// cRLSign, and nameConstraints (critical): it may vouch only for localhost,
// the loopback, private and link-local address ranges and PermittedNames
// (the extra names when it is made). Throws ECertificate.
TCertificate GenerateCACertificate(const TCertValidity& Validity = DefaultCertValidity(),
                                   const std::vector<TAltName>& PermittedNames = {});

// The CA carries name constraints (a CA of an earlier version does not).
bool HasNameConstraints(const TCertificate& CA);
// The CA may vouch for Name: it lies in a permitted subtree of its form, or
// the CA constrains no name of that form.
bool CAPermitsName(const TCertificate& CA, const TAltName& Name);

// The server certificate: serial 1, C=AR, O=Korvane SRL, CN=localhost,
// RSA 2048, signed by CA (which must carry its key), subjectAltName with
// the names of ServerAltNames() that the CA may vouch for (others are
// logged and left out: browsers would refuse the whole certificate) and
// extKeyUsage serverAuth, clientAuth (critical).
TCertificate GenerateServerCertificate(const TCertificate& CA);
TCertificate GenerateServerCertificate(const TCertificate& CA, const std::vector<TAltName>& Names,
                                       const TCertValidity& Validity = DefaultCertValidity());

// "localhost", 127.0.0.1, ::1, the machine's addresses, then the lines of
// the extra names file (created empty when missing); each name once.
std::vector<TAltName> ServerAltNames();

// The extra names file: data folder + "san".
std::string GetExtraNamesFileName();
// Its entries in file order; an empty or blank line is skipped (it would
// make a name no browser accepts).
std::vector<TAltName> ReadExtraNames(const std::string& FileName);

// The certificate alone, PEM encoded.
std::string CertificateToPem(const TCertificate& C);
TCertificate CertificateFromPem(const std::string& Pem);
// The validity end as written in the certificate.
TCivilTime CertificateNotAfter(const TCertificate& C);

}  // namespace zelvio
