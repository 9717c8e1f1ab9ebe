// The sender's side of a drop's terms: the owner token that `send` makes
// for each drop, and the two questions its holder may ask the server, what
// became of the drop (GET /items/<id>) and to take it back (DELETE).
#ifndef OMBRIX_CLIENT_OWNER_H_
#define OMBRIX_CLIENT_OWNER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/http_client.h"

namespace ombrix::client {

// A fresh owner token: 32 random bytes as URL-safe base64 with padding (the
// text that the history keeps and Ombrix-Owner carries).
base::Result<std::string> NewOwnerToken();

// "Ombrix-Owner-Verifier: <URL-safe base64 of SHA-256(T)>" for the token
// text `token`; "" when it is not a token's text.
std::string OwnerVerifierHeader(std::string_view token);

// The most of a receipt's reply worth reading (a few short fields): the
// max_body_bytes of the client AskOwner is given.
inline constexpr int64_t kMaxReceiptBytes = 4096;

// What a send adds for the drop's terms: the owner token it makes and the
// header lines its upload carries (Ombrix-Owner-Verifier, and
// Ombrix-Expires when an expiry was asked for).
struct SendTerms {
  std::string token;
  std::vector<std::string> headers;
};
// `expires` is the -expires text ("" for the server's retention); one that
// is no duration above zero fails (kInvalidArgument, "invalid expiry
// \"<text>\": <why>") before anything is sealed.
base::Result<SendTerms> NewSendTerms(const std::string& expires);

// Adds the drop to the user's history (client/history.h): `serverURL`, `id`,
// the token, the file's `name` and `size`, the time now and the server's
// `expires_at`. A history that cannot be written is told on standard error;
// the drop stands all the same.
void RememberDrop(const std::string& serverURL, const std::string& id, const SendTerms& terms,
                  const std::string& name, int64_t size, const std::string& expires_at);

// What the server says of a drop.
struct DropReceipt {
  std::string state;         // "waiting", "delivered", "expired" or "revoked"
  std::string expires_at;    // RFC 3339 UTC
  std::string delivered_at;  // when delivered
  bool unchanged = false;    // a revoke that found the drop ended already
};

// Asks `serverURL` for the receipt of `id`, or (with `revoke`) takes the
// drop back, with the token text `token`. Fails with kPermissionDenied when
// the server says the token is not the drop's, kNotFound when it knows no
// such drop (any more), kNetwork for a transport failure or any other reply
// (its text names the status).
base::Result<DropReceipt> AskOwner(HttpClient& http, const std::string& serverURL, const std::string& id,
                                   const std::string& token, bool revoke);

// The receipt in the JSON `body` of a 200 or 409 reply; kInvalidArgument for
// anything else.
base::Result<DropReceipt> ParseReceipt(std::string_view body);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_OWNER_H_
