#include "client/owner.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/base64.h"
#include "base/duration.h"
#include "base/strings.h"
#include "client/history.h"
#include "crypto/envelope.h"

namespace ombrix::client {
namespace {

std::string trimmedBase(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The time now in RFC 3339 UTC, whole seconds.
std::string nowUtc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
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

base::Result<SendTerms> NewSendTerms(const std::string& expires) {
  SendTerms terms;
  if (!expires.empty()) {
    auto [ns, st] = base::ParseDuration(expires);
    if (!st.ok()) return base::Status::InvalidArgument(st.message());
    if (ns <= 0) return base::Status::InvalidArgument("expiry " + base::Quote(expires) + " is not above zero");
    terms.headers.push_back("Ombrix-Expires: " + expires);
  }
  auto [token, st] = NewOwnerToken();
  if (!st.ok()) return st;
  terms.headers.push_back(OwnerVerifierHeader(token));
  terms.token = std::move(token);
  return terms;
}

void RememberDrop(const std::string& serverURL, const std::string& id, const SendTerms& terms,
                  const std::string& name, int64_t size, const std::string& expires_at) {
  SentDrop drop;
  drop.host = serverURL;
  drop.id = id;
  drop.owner = terms.token;
  drop.name = name;
  drop.size = size;
  drop.sent_at = nowUtc();
  drop.expires_at = expires_at;
  auto [path, st] = HistoryPath();
  if (st.ok()) st = RecordDrop(path, drop);
  if (!st.ok()) std::fprintf(stderr, "Warning: the drop is not in the history of sent drops: %s\n", st.message().c_str());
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
