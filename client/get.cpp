#include "client/get.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/http_client.h"
#include "client/payload.h"
#include "client/progress.h"
#include "client/save_file.h"
#include "client/shown_text.h"
#include "crypto/envelope.h"
#include "crypto/key_proof.h"

namespace ombrix::client {
namespace {

// Buffers up to this size come from the heap during a get (the largest
// setting the allocator takes).
constexpr int kHeapBufferLimit = 32 * 1024 * 1024;

// What the bar counts against when the server announces no length.
constexpr int64_t kAssumedTotal = 10 * 1024 * 1024;

// The longest reply body read. The largest envelope `send` makes is
// 18,643,468 characters (a 10 MiB file under a 255-byte name whose every byte
// the payload escapes in six), so a longer body cannot be an item of ours.
constexpr int64_t kMaxReplyBody = 32 * 1024 * 1024;

// A download during which nothing arrives for this long is given up.
constexpr long kStallTimeoutMs = 60000;
// Lets the test suite shorten the stall limit (milliseconds, at most the
// default); nothing else sets it.
constexpr char kStallVariable[] = "OMBRIX_GET_STALL_MS";

// The longest key line read from standard input; any valid key text is far shorter.
constexpr size_t kMaxKeyLine = 4096;

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

long stallTimeoutMs() {
  const char* text = std::getenv(kStallVariable);
  if (text == nullptr || *text == '\0') return kStallTimeoutMs;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > kStallTimeoutMs) return kStallTimeoutMs;
  return ms;
}

// The text after the last "/" of `name` (all of it when it holds none).
std::string_view lastPart(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

bool validKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

// Saves `data` as `*output_name`; when the sender's name cannot be a file
// name here, as "downloaded_<id>" instead, and `*output_name` says so.
base::Status save(std::string* output_name, const std::string& id, std::string_view data) {
  base::Status st = SaveFile(*output_name, data);
  if (st.kind() != base::Status::Kind::kInvalidArgument) return st;
  std::string fallback = "downloaded_" + std::string(lastPart(id));
  if (fallback == *output_name) return st;
  st = SaveFile(fallback, data);
  if (st.ok()) *output_name = fallback;
  return st;
}

}  // namespace

std::string ReadKeyLine(std::FILE* in) {
  std::string line;
  for (int c; line.size() < kMaxKeyLine && (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t begin = 0, end = line.size();
  while (begin < end && blank(line[begin])) ++begin;
  while (end > begin && blank(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr) {
  // The key is checked before anything is fetched: a fetch burns the item,
  // and a key that cannot be right would lose it for nothing.
  auto [key, key_status] = crypto::ParseKeyText(keyStr);
  if (!key_status.ok() || !validKeyLength(key.size())) {
    say("Error: Invalid key format.\n");
    return 1;
  }
  auto [proof, proof_status] = crypto::KeyProofHeaders(key);
  if (!proof_status.ok()) {
    std::fprintf(stderr, "%s\n", proof_status.message().c_str());
    return 1;
  }

  // The buffers of one get (reply, plaintext, file) come from the heap, not
  // from mappings of their own, so that a freed one is reused in place
  // instead of being unmapped and faulted in afresh.
  mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  say("Connecting to Dead Drop...\n");
  const std::string url = serverURL + "/download/" + id;

  // Only the item's own body drives the bar; an error reply's does not.
  std::unique_ptr<TrackedReader> tracker;
  auto through_bar = [&tracker](ByteSource* raw, const HttpResponse& head) -> ByteSource* {
    if (head.status_code != 200) return raw;
    int64_t total = head.content_length > 0 ? head.content_length : kAssumedTotal;
    tracker = std::make_unique<TrackedReader>(raw, total);
    return tracker.get();
  };
  HttpOptions options;
  options.max_body_bytes = kMaxReplyBody;
  options.stall_timeout_ms = stallTimeoutMs();
  HttpClient client(options);
  // The proof goes to the server the user named and to no other.
  auto [reply, http_status] = client.Download(url, through_bar, {"Ombrix-Proof: " + proof.proof});
  if (!http_status.ok()) {
    say("Connection error: " + ShownText(http_status.message()) + "\n");
    return 1;
  }
  if (reply.status_code == 403) {
    say("Error: Wrong key. The item is still on the server.\n");
    return 1;
  }
  if (reply.status_code != 200) {
    say("Error: File not found, expired, or already retrieved.\n");
    return 1;
  }
  if (!reply.body_status.ok()) {
    // The item is gone either way; the user learns why rather than meeting a
    // decryption failure. An unfinished bar gets its line ended first.
    if (tracker && tracker->BytesRead != tracker->Total) say("\n");
    if (reply.body_status.kind() == base::Status::Kind::kOutOfRange) {
      say("Error: Reply too large.\n");
    } else {
      say("Connection error: " + ShownText(reply.body_status.message()) + "\n");
    }
    return 1;
  }

  say("Decrypting... ");
  auto [plaintext, open_status] = crypto::Decrypt(reply.body, key);
  if (!open_status.ok()) {
    say("\nError: Decryption failed. Incorrect key?\n");
    return 1;
  }
  // The envelope text is done with; its memory takes the decoded file next,
  // which saves faulting in megabytes of fresh pages.
  std::string().swap(reply.body);

  SecurePayload payload;
  if (!DecodePayload(plaintext, &payload).ok()) {
    say("\nWarning: Legacy text format detected.\n");
    // Piped into a file it stays byte for byte; on a terminal it is shown,
    // not obeyed.
    say(isatty(STDOUT_FILENO) ? ShownText(plaintext, LineBreaks::kKept) : plaintext);
    return 0;
  }
  say("Done.\n");

  // Only the text after the last "/" names the file, so that it always lands
  // in the current directory.
  std::string output_name = "downloaded_" + std::string(lastPart(payload.Filename));
  base::Status written = save(&output_name, id, payload.Data);
  if (!written.ok()) {
    say("Error writing file: " + ShownText(written.message()) + "\n");
    return 1;
  }
  say("\n[SUCCESS] Saved as: " + ShownText(output_name) + "\n");
  return 0;
}

}  // namespace ombrix::client
