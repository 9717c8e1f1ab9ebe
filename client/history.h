// The sender's own record of the drops it made, so that `ombrix sent` can
// show what became of them and `ombrix revoke` can take one back. It holds
// the owner token of each drop (which only reads its receipt and revokes
// it), never the drop key: a stolen history opens nothing.
//
// One JSON file per user, $XDG_STATE_HOME/ombrix/sent.json (else
// ~/.local/state/ombrix/sent.json): an array of objects, oldest first, each
//   {"host": ..., "id": ..., "owner": ..., "name": ..., "size": N,
//    "sent_at": "<RFC 3339 UTC>", "expires_at": "<RFC 3339 UTC>"}
// written whole to a temporary file, synced and renamed over the old one,
// mode 0600 in a directory of mode 0700, so that a crash leaves either the
// old history or the new one.
#ifndef OMBRIX_CLIENT_HISTORY_H_
#define OMBRIX_CLIENT_HISTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/status.h"

namespace ombrix::client {

struct SentDrop {
  std::string host;        // the server, as the sender named it
  std::string id;          // the item's identifier
  std::string owner;       // the owner token, URL-safe base64
  std::string name;        // the file name the recipient gets
  int64_t size = 0;        // bytes of the file
  std::string sent_at;     // RFC 3339 UTC
  std::string expires_at;  // RFC 3339 UTC; empty when the server did not say
};

// Where the history lives for this user, from XDG_STATE_HOME or HOME; fails
// when neither is set to an absolute path.
base::Result<std::string> HistoryPath();

// The drops in the history at `path`; none when the file does not exist.
// Fails (kInvalidArgument, naming the file) when it is not a history.
base::Result<std::vector<SentDrop>> LoadHistory(const std::string& path);

// Replaces the history at `path` with `drops`, atomically, making its
// directory (mode 0700) when it is missing.
base::Status SaveHistory(const std::string& path, const std::vector<SentDrop>& drops);

// Adds `drop` at the end of the history at `path`.
base::Status RecordDrop(const std::string& path, const SentDrop& drop);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_HISTORY_H_
