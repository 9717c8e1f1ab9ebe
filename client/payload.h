// SecurePayload: the record sealed into an envelope, and its JSON form
// {"filename":"...","data":"<standard base64>"}.
#ifndef OMBRIX_CLIENT_PAYLOAD_H_
#define OMBRIX_CLIENT_PAYLOAD_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace ombrix::client {

struct SecurePayload {
  std::string Filename;
  std::string Data;  // raw bytes
};

// The exact JSON bytes: two members in order, no white space, HTML-safe escapes,
// invalid UTF-8 bytes as \ufffd. Cannot fail.
std::string EncodePayload(const SecurePayload& payload);

// Decodes a plaintext into `*payload`, which the caller starts empty. A failure
// means the plaintext is legacy text; `*payload` is then unspecified.
base::Status DecodePayload(std::string_view plaintext, SecurePayload* payload);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_PAYLOAD_H_
