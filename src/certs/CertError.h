#pragma once
// The error of the certificate code; its message is shown to the user.
#include <stdexcept>
#include <string>

namespace zelvio {

class ECertificate : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of OpenSSL's oldest queued error (and clears the queue), for
// messages that say why a call failed.
std::string OpenSslErrorText();

}  // namespace zelvio
