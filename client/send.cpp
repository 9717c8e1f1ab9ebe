#include "client/send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/errno_status.h"
#include "base/large_buffer.h"
#include "base/result.h"
#include "client/http_client.h"
#include "client/payload.h"
#include "client/progress.h"
#include "client/shown_text.h"
#include "crypto/envelope.h"
#include "crypto/key_proof.h"

namespace ombrix::client {
namespace {

// The largest file a drop takes.
constexpr int64_t kMaxFileSize = 10 * 1024 * 1024;

// The most bytes of the upload's reply that are read, and the longest
// identifier taken from it.
constexpr int64_t kMaxReplyBody = 4096;
constexpr size_t kMaxIdLength = 128;

// Whether `id` can be printed as an item identifier: 1 to 128 letters, digits,
// "-", "_", "." or "~", so that it is one word in a shell and one segment of a
// URL path, and the retrieve line cannot carry anything else.
bool isPlainIdentifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

// Writes `text` to standard output byte for byte and pushes it to the pipe at once.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The last element of `path`, trailing separators dropped: "docs/report.pdf"
// and "docs/report.pdf/" give "report.pdf", "/" gives "/", "" gives ".".
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads the whole file, but never more than `limit` + 1 bytes, so that a file
// that grows, or a device without end, cannot exhaust memory.
base::Result<std::string> readWhole(const std::string& path, int64_t limit, int64_t size_hint) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus("open " + path, errno);
  std::string data;
  // Sized once from the file's status instead of grown by copies; a file
  // that changed since only costs a reallocation.
  if (size_hint > 0) base::ReserveLarge(&data, static_cast<size_t>(std::min(size_hint, limit)) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return base::ErrnoStatus("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > limit) break;
  }
  close(fd);  // a read-only descriptor has nothing left to report on close
  return data;
}

// Reads the file at `path` and seals its payload under a fresh key, printing
// the lines of these steps. Returns 0 with `*envelope` and `*key` set, or the
// exit status after a reported failure.
int sealFile(const std::string& path, std::string* envelope, std::string* key) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    say("Error: File not found: " + base::ErrnoStatus("stat " + path, errno).message() + "\n");
    return 1;
  }
  if (st.st_size > kMaxFileSize) {
    say("Error: File exceeds 10MB limit.\n");
    return 1;
  }
  SecurePayload payload;
  payload.Filename = lastElement(path);
  say("Reading " + payload.Filename + "...\n");

  auto [data, read_status] = readWhole(path, kMaxFileSize, st.st_size);
  if (!read_status.ok()) {
    say("Error: Could not read file: " + read_status.message() + "\n");
    return 1;
  }
  if (static_cast<int64_t>(data.size()) > kMaxFileSize) {
    // The file grew after its size was taken.
    say("Error: File exceeds 10MB limit.\n");
    return 1;
  }
  payload.Data = std::move(data);
  const std::string json = EncodePayload(payload);

  say("Encrypting... ");
  auto generated = crypto::GenerateKey();
  if (!generated.ok()) {
    std::fprintf(stderr, "%s\n", generated.status.message().c_str());
    return 1;
  }
  *key = std::move(generated.value);
  auto sealed = crypto::Encrypt(json, *key);
  if (!sealed.ok()) {
    std::fprintf(stderr, "%s\n", sealed.status.message().c_str());
    return 1;
  }
  *envelope = std::move(sealed.value);
  say("Done.\n");
  return 0;
}

}  // namespace

int Send(const std::string& serverURL, const std::string& path) {
  std::string envelope, key;
  if (int status = sealFile(path, &envelope, &key); status != 0) return status;

  // The server keeps the verifier, which lets it check a recipient's proof
  // of the key without ever learning the key.
  auto [proof, proof_status] = crypto::KeyProofHeaders(key);
  if (!proof_status.ok()) {
    std::fprintf(stderr, "%s\n", proof_status.message().c_str());
    return 1;
  }

  StringSource source(envelope);
  TrackedReader tracker(&source, static_cast<int64_t>(envelope.size()));
  say("Uploading to Dead Drop...\n");

  HttpOptions options;
  options.max_body_bytes = kMaxReplyBody;
  HttpClient client(options);
  auto [reply, http_status] = client.Upload(serverURL + "/upload", "text/plain", &tracker,
                                            {"Ombrix-Verifier: " + proof.verifier});
  if (!http_status.ok()) {
    say("\nConnection error: " + ShownText(http_status.message()) + "\n");
    return 1;
  }
  if (reply.status_code != 200) {
    say("\nServer Error: " + ShownText(reply.status) + "\n");
    return 1;
  }
  // The identifier goes into a line that users paste into a shell: only a
  // plain one that arrived whole is printed, and with it the key.
  if (!reply.body_status.ok() || !isPlainIdentifier(reply.body)) {
    say("\nError: Server sent an invalid item identifier.\n");
    return 1;
  }
  const std::string& uuid = reply.body;
  const std::string encoded_key = crypto::KeyText(key);
  say("\n[SECURE DROP CREATED]\n");
  say("ID:  " + uuid + "\n");
  say("KEY: " + encoded_key + "\n");
  say("\nTo retrieve:\n");
  say("ombrix get -id " + uuid + " -key " + encoded_key + "\n");
  return 0;
}

}  // namespace ombrix::client
