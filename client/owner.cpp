#include "client/owner.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <string>

#include "base/base64.h"
#include "crypto/envelope.h"

namespace ombrix::client {
namespace {

std::string trimmedBase(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

base::Result<std::string> NewOwnerToken() {
  // The drop key's random source makes the token too: 32 bytes, fresh.
  auto [bytes, st] = crypto::GenerateKey();
  if (!st.ok()) return st;
  return base::Base64Encode(bytes, base::Base64Alphabet::kUrlSafe);
}

std::string OwnerVerifierHeader(std::string_view token) {
  auto [bytes, st] = base::Base64Decode(token, base::Base64Alphabet::kUrlSafe);
  if (!st.ok() || bytes.size() != 32) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "Ombrix-Owner-Verifier: " +
         base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                            base::Base64Alphabet::kUrlSafe);
}

base::Result<DropReceipt> ParseReceipt(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("state") || !j["state"].is_string()) {
    return base::Status::InvalidArgument("the server's receipt is not understood");
  }
  DropReceipt r;
  r.state = j["state"].get<std::string>();
  if (r.state != "waiting" && r.state != "delivered" && r.state != "expired" && r.state != "revoked") {
    return base::Status::InvalidArgument("the server's receipt is not understood");
  }
  if (j.contains("expires_at") && j["expires_at"].is_string()) r.expires_at = j["expires_at"].get<std::string>();
  if (j.contains("delivered_at") && j["delivered_at"].is_string()) {
    r.delivered_at = j["delivered_at"].get<std::string>();
  }
  return r;
}

base::Result<DropReceipt> AskOwner(HttpClient& http, const std::string& serverURL, const std::string& id,
                                   const std::string& token, bool revoke) {
  const std::string url = trimmedBase(serverURL) + "/items/" + id;
  // The token goes only to the server named, never to one a redirect names.
  const std::vector<std::string> headers = {"Ombrix-Owner: " + token};
  auto [res, st] = revoke ? http.Delete(url, headers) : http.Download(url, nullptr, headers);
  if (!st.ok()) return st;
  if (res.status_code == 403) return base::Status::PermissionDenied("not the owner");
  if (res.status_code == 404) return base::Status::NotFound("no such drop");
  if (res.status_code != 200 && !(revoke && res.status_code == 409)) {
    return base::Status::Network("the server answered " + res.status);
  }
  auto [receipt, pst] = ParseReceipt(res.body);
  if (!pst.ok()) return pst;
  receipt.unchanged = res.status_code == 409;
  return receipt;
}

}  // namespace ombrix::client
