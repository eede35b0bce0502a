/*
 * Turns base64 text into the decrypted content of a CMS message for one recipient. The text is
 * decoded to DER, parsed, checked to be enveloped data and decrypted into a memory buffer that
 * becomes the result. Each step works on the output of the one before, and the first failure ends
 * the call: bad input as EEnvelopedData, a failed allocation as std::bad_alloc.
 */
#include "messaging/EnvelopedData.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace zelvio {

namespace {

// The oldest queued OpenSSL error as text (the queue is cleared), or Fallback.
std::string OpenSslError(const std::string& Fallback) {
  const unsigned long Code = ERR_get_error();
  ERR_clear_error();
  if (Code == 0) return Fallback;
  char Buf[256];
  ERR_error_string_n(Code, Buf, sizeof(Buf));
  return Fallback + " (" + Buf + ")";
}

std::string Base64Decode(const std::string& Text) {
  // The decoder skips line breaks and checks the padding; blanks are dropped
  // first since pages may wrap the text.
  std::string Clean;
  Clean.reserve(Text.size());
  for (char C : Text)
    if (C != ' ' && C != '\t' && C != '\r' && C != '\n') Clean += C;
  if (Clean.empty()) throw EEnvelopedData("EConvertError", "The data is empty");

  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> Ctx(EVP_ENCODE_CTX_new(),
                                                                      EVP_ENCODE_CTX_free);
  if (!Ctx) throw std::bad_alloc();
  // Four characters give at most three bytes: 8 characters reserve 8 / 4 * 3 + 3 = 9 bytes for at
  // most 6 decoded.
  std::vector<unsigned char> Out(Clean.size() / 4 * 3 + 3);
  int Len = 0, Tail = 0;
  EVP_DecodeInit(Ctx.get());
  if (EVP_DecodeUpdate(Ctx.get(), Out.data(), &Len,
                       reinterpret_cast<const unsigned char*>(Clean.data()),
                       static_cast<int>(Clean.size())) < 0 ||
      EVP_DecodeFinal(Ctx.get(), Out.data() + Len, &Tail) < 0)
    throw EEnvelopedData("EConvertError", "The data is not valid base64 text");
  return std::string(reinterpret_cast<const char*>(Out.data()), static_cast<size_t>(Len + Tail));
}

}  // namespace

std::string DecryptEnvelopedData(const TCertificate& Recipient, const std::string& Data) {
  if (!Recipient.Cert || !Recipient.Key)
    throw EEnvelopedData("ECertificateError", "No certificate with a private key to decrypt with");
  const std::string Der = Base64Decode(Data);

  // OpenSslError reports the oldest queued error, so one left by earlier work on this thread would
  // be given as the cause here.
  ERR_clear_error();
  // The BIO reads Der in place without copying it, so Der must outlive In.
  std::unique_ptr<BIO, decltype(&BIO_free)> In(
      BIO_new_mem_buf(Der.data(), static_cast<int>(Der.size())), BIO_free);
  if (!In) throw std::bad_alloc();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> Cms(
      d2i_CMS_bio(In.get(), nullptr), CMS_ContentInfo_free);
  if (!Cms) throw EEnvelopedData("ECMSError", OpenSslError("The data is not a CMS structure"));
  // Parsing accepts other CMS content too, such as signed data.
  if (OBJ_obj2nid(CMS_get0_type(Cms.get())) != NID_pkcs7_enveloped)
    throw EEnvelopedData("ECMSError", "The CMS structure is not enveloped data");

  std::unique_ptr<BIO, decltype(&BIO_free)> Out(BIO_new(BIO_s_mem()), BIO_free);
  if (!Out) throw std::bad_alloc();
  if (CMS_decrypt(Cms.get(), Recipient.Key.get(), Recipient.Cert.get(), nullptr, Out.get(), 0) != 1)
    throw EEnvelopedData("ECMSError", OpenSslError("The message could not be decrypted"));
  char* Bytes = nullptr;
  // Bytes points into Out's own buffer: the content must be copied before Out is freed.
  const long Len = BIO_get_mem_data(Out.get(), &Bytes);
  return std::string(Bytes, Len > 0 ? static_cast<size_t>(Len) : 0);
}

}  // namespace zelvio
