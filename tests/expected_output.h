// What the clients print, built from first principles for the tests that
// compare outputs byte for byte: the progress drawings of an upload and of a
// download, and the whole output of a successful send.
#ifndef OMBRIX_TESTS_EXPECTED_OUTPUT_H_
#define OMBRIX_TESTS_EXPECTED_OUTPUT_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/base64.h"
#include "client/payload.h"
#include "crypto/envelope.h"

namespace ombrix::testing {

// The size of each read the clients make of a body.
inline constexpr int64_t kPiece = 32768;
// What a download without a length counts against.
inline constexpr int64_t kAssumedTotal = 10485760;

inline std::string Bar(int64_t read, int64_t total) {
  double percent = 100 * (static_cast<double>(read) / static_cast<double>(total));
  int filled = std::min(20, static_cast<int>(20 * (percent / 100)));
  char line[128];
  std::snprintf(line, sizeof line, "\r\x1b[36mProgress: [%s%s] %.2f%%\x1b[0m", std::string(filled, '=').c_str(),
                std::string(20 - filled, '-').c_str(), percent);
  return std::string(line) + (read == total ? "\n" : "");
}

// The upload of an envelope of `length` characters: one drawing per piece,
// and one more for the end of data on a read of its own.
inline std::string UploadBars(int64_t length) {
  std::string out;
  for (int64_t sent = 0; sent < length;) {
    sent = std::min(sent + kPiece, length);
    out += Bar(sent, length);
  }
  return out + Bar(length, length);
}

// The download of a body of `length` bytes: whole pieces, then the rest
// together with the end; against the announced length or the assumed total.
inline std::string DownloadBars(int64_t length, bool announced) {
  int64_t total = announced && length > 0 ? length : kAssumedTotal;
  std::string out;
  int64_t got = 0;
  while (length - got > kPiece) {
    got += kPiece;
    out += Bar(got, total);
  }
  return out + Bar(length, total);
}

// The length of the envelope text that `send` makes of a file.
inline int64_t EnvelopeLength(const std::string& name, const std::string& data) {
  return static_cast<int64_t>(
      base::Base64EncodedLength(client::EncodePayload({name, data}).size() + crypto::kNonceSize + crypto::kTagSize));
}

// The lines `send` prints before the upload's progress.
inline std::string SendHead(const std::string& name) {
  return "Reading " + name + "...\nEncrypting... Done.\nUploading to Dead Drop...\n";
}

// The line that retrieves a drop sent to `host`: "-host" is named for any
// server but the default one, without the trailing slashes it was given.
inline std::string RetrieveLine(std::string host, const std::string& id, const std::string& key) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  const std::string named = host == "http://localhost:8080" ? "" : "-host " + host + " ";
  return "ombrix get " + named + "-id " + id + " -key " + key + "\n";
}

// The result block of a successful send to `host`.
inline std::string ResultBlock(const std::string& host, const std::string& id, const std::string& key) {
  return "\n[SECURE DROP CREATED]\nID:  " + id + "\nKEY: " + key + "\n\nTo retrieve:\n" + RetrieveLine(host, id, key);
}

// The whole output of a successful send to `host`.
inline std::string SendOutput(const std::string& name, int64_t envelope_length, const std::string& id,
                              const std::string& key, const std::string& host) {
  return SendHead(name) + UploadBars(envelope_length) + ResultBlock(host, id, key);
}

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_EXPECTED_OUTPUT_H_
