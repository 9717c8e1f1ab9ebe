#include "client/sent.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/history.h"
#include "client/http_client.h"
#include "client/owner.h"
#include "client/shown_text.h"

namespace ombrix::client {
namespace {

constexpr char kDefaultServer[] = "http://localhost:8080";

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

HttpOptions ownerOptions() {
  HttpOptions o;
  o.max_body_bytes = kMaxReceiptBytes;
  o.stall_timeout_ms = 30000;
  SetTrust(&o, "");  // SSL_CERT_FILE and SSL_CERT_DIR, as for send
  return o;
}

// A drop's state as `sent` shows it, and the detail after it.
struct Shown {
  std::string state;
  std::string detail;
  bool ended = false;
};

Shown showReceipt(const base::Result<DropReceipt>& r) {
  if (!r.ok()) {
    if (r.status.kind() == base::Status::Kind::kNotFound) return {"gone", "no longer known to the server", true};
    if (r.status.kind() == base::Status::Kind::kPermissionDenied) return {"unknown", "the server refused its token", false};
    return {"unknown", ShownText(r.status.message()), false};
  }
  const DropReceipt& d = r.value;
  if (d.state == "waiting") return {"waiting", "expires " + ShownText(d.expires_at), false};
  if (d.state == "delivered") return {"delivered", "delivered " + ShownText(d.delivered_at), true};
  if (d.state == "expired") return {"expired", "expired " + ShownText(d.expires_at), true};
  return {"revoked", "taken back", true};
}

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

int Sent(bool clean) {
  auto [path, pst] = HistoryPath();
  if (!pst.ok()) {
    say("Error: " + pst.message());
    return 1;
  }
  auto [drops, st] = LoadHistory(path);
  if (!st.ok()) {
    say("Error: " + ShownText(st.message()));
    return 1;
  }
  if (drops.empty()) {
    say("No drops sent yet.");
    return 0;
  }
  HttpClient http(ownerOptions());
  std::vector<SentDrop> kept;
  for (size_t i = drops.size(); i-- > 0;) {
    const SentDrop& d = drops[i];
    const Shown shown = showReceipt(AskOwner(http, d.host, d.id, d.owner, false));
    const std::string size = d.size >= 0 ? std::to_string(d.size) + " bytes" : "size unknown";
    say(ShownText(d.id) + "  " + padded(shown.state, 9) + "  " + ShownText(d.name) + "  " + size + "  sent " +
        ShownText(d.sent_at) + "  " + shown.detail);
    if (!shown.ended) kept.insert(kept.begin(), d);
  }
  if (!clean) return 0;
  const size_t forgotten = drops.size() - kept.size();
  if (forgotten > 0) {
    base::Status saved = SaveHistory(path, kept);
    if (!saved.ok()) {
      say("Error: " + ShownText(saved.message()));
      return 1;
    }
  }
  say("Forgot " + std::to_string(forgotten) + (forgotten == 1 ? " ended drop" : " ended drops") + ", kept " +
      std::to_string(kept.size()) + ".");
  return 0;
}

int Revoke(const std::string& id, const std::string& owner, const std::string& serverURL) {
  std::string token = owner;
  std::string host = serverURL;
  if (token.empty() || host.empty()) {
    // The history's latest drop of that identifier.
    auto [path, pst] = HistoryPath();
    auto [drops, st] = pst.ok() ? LoadHistory(path) : base::Result<std::vector<SentDrop>>(pst);
    if (!st.ok() && token.empty()) {
      say("Error: " + ShownText(st.message()));
      return 1;
    }
    for (size_t i = drops.size(); i-- > 0;) {
      if (drops[i].id != id) continue;
      if (token.empty()) token = drops[i].owner;
      if (host.empty()) host = drops[i].host;
      break;
    }
  }
  if (token.empty()) {
    say("Error: No owner token for " + ShownText(id) + " in the history; give it with -owner.");
    return 1;
  }
  if (host.empty()) host = kDefaultServer;
  HttpClient http(ownerOptions());
  auto [receipt, st] = AskOwner(http, host, id, token, true);
  if (!st.ok()) {
    if (st.kind() == base::Status::Kind::kPermissionDenied) {
      say("Error: The server refused the owner token: it is not this drop's.");
    } else if (st.kind() == base::Status::Kind::kNotFound) {
      say("Error: The server knows no drop " + ShownText(id) + ".");
    } else {
      say("Error: " + ShownText(st.message()));
    }
    return 1;
  }
  if (receipt.state == "revoked") {
    say("Revoked: " + ShownText(id) + " can no longer be fetched.");
    return 0;
  }
  if (receipt.state == "delivered") {
    say("Not revoked: " + ShownText(id) + " was delivered at " + ShownText(receipt.delivered_at) + ".");
  } else if (receipt.state == "expired") {
    say("Not revoked: " + ShownText(id) + " expired at " + ShownText(receipt.expires_at) + ".");
  } else {
    say("Not revoked: the server still holds " + ShownText(id) + ".");
  }
  return 1;
}

}  // namespace ombrix::client
