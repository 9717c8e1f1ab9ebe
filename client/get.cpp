#include "client/get.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/errno_status.h"
#include "base/status.h"
#include "client/http_client.h"
#include "client/payload.h"
#include "client/progress.h"
#include "crypto/envelope.h"

namespace ombrix::client {
namespace {

// Buffers up to this size come from the heap during a get (the largest
// setting the allocator takes).
constexpr int kHeapBufferLimit = 32 * 1024 * 1024;

// What the bar counts against when the server announces no length.
constexpr int64_t kAssumedTotal = 10 * 1024 * 1024;

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Writes `data` to `name` in the current directory, creating it with mode
// 0644 (less the creation mask) or cutting an existing file to zero length.
base::Status writeWhole(const std::string& name, std::string_view data) {
  // A name holding a NUL byte would be cut short by the system call and
  // write to another file than the one named.
  if (name.find('\0') != std::string::npos) return base::ErrnoStatus("open " + name, EINVAL);
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoStatus("open " + name, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return base::ErrnoStatus("write " + name, err);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return base::ErrnoStatus("close " + name, errno);
  return base::Status();
}

}  // namespace

int Get(const std::string& serverURL, const std::string& id, const std::string& keyStr) {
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
  HttpClient client;
  auto [reply, http_status] = client.Download(url, through_bar);
  if (!http_status.ok()) {
    say("Connection error: " + http_status.message() + "\n");
    return 1;
  }
  if (reply.status_code != 200) {
    say("Error: File not found, expired, or already retrieved.\n");
    return 1;
  }
  // A body cut short is used as far as it came (reply.body_status is ignored);
  // opening it then fails as any damaged envelope does.

  say("Decrypting... ");
  auto [key, key_status] = crypto::ParseKeyText(keyStr);
  if (!key_status.ok()) {
    say("Error: Invalid key format.\n");
    return 1;
  }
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
    say(plaintext);
    return 0;
  }
  say("Done.\n");

  // Only the text after the last "/" names the file, so that it always lands
  // in the current directory.
  std::string_view name = payload.Filename;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string output_name = "downloaded_" + std::string(name);

  base::Status written = writeWhole(output_name, payload.Data);
  if (!written.ok()) {
    say("Error writing file: " + written.message() + "\n");
    return 1;
  }
  say("\n[SUCCESS] Saved as: " + output_name + "\n");
  return 0;
}

}  // namespace ombrix::client
