#pragma once
// Opening CMS EnvelopedData (RFC 5652) sent by a page as base64 text.
#include <stdexcept>
#include <string>

#include "certs/CertStore.h"

namespace zelvio {

// A failure to open enveloped data: Kind names the sort of failure
// ("ECertificateError", "EConvertError", "ECMSError"), what() the details.
class EEnvelopedData : public std::runtime_error {
 public:
  EEnvelopedData(std::string ErrorKind, const std::string& Message)
      : std::runtime_error(Message), KindText(std::move(ErrorKind)) {}
  const std::string& Kind() const { return KindText; }

 private:
  std::string KindText;
};

// Any thread. Base64-decodes Data and decrypts it for Recipient (certificate
// and private key); returns the content. Throws EEnvelopedData.
std::string DecryptEnvelopedData(const TCertificate& Recipient, const std::string& Data);

}  // namespace zelvio
