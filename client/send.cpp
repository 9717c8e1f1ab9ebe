#include "client/send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errno_status.h"
#include "base/result.h"
#include "base/base64.h"
#include "client/folder.h"
#include "client/http_client.h"
#include "client/limits.h"
#include "client/payload.h"
#include "client/progress.h"
#include "client/shown_text.h"
#include "client/upload_source.h"
#include "crypto/envelope.h"
#include "crypto/key_proof.h"
#include "crypto/stream.h"

namespace ombrix::client {
namespace {

// The largest file sealed in the first form; larger ones go in the stream form.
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

// `text` as one word for a POSIX shell: as it is when it holds only
// characters that a shell takes literally, else in single quotes.
std::string shellWord(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~:/@%+,=").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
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

// Seals the payload of `data` named `name` under a fresh key, printing the
// lines of this step. Returns 0 with `*envelope` and `*key` set, or the exit
// status after a reported failure.
int sealData(const std::string& name, std::string data, std::string* envelope, std::string* key) {
  SecurePayload payload;
  payload.Filename = name;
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

// Reads the file at `path` and seals its payload under a fresh key, printing
// the lines of these steps. Returns 0 with `*envelope` and `*key` set, or the
// exit status after a reported failure.
int sealFile(const std::string& path, const struct stat& st, const std::string& name, std::string* envelope,
             std::string* key) {
  say("Reading " + name + "...\n");
  auto [data, read_status] = ReadWhole(path, kMaxFileSize, st.st_size);
  if (!read_status.ok()) {
    say("Error: Could not read file: " + read_status.message() + "\n");
    return 1;
  }
  if (static_cast<int64_t>(data.size()) > kMaxFileSize) {
    // The file grew past the first form's bound after its size was taken.
    say("Error: File changed while reading.\n");
    return 1;
  }
  return sealData(name, std::move(data), envelope, key);
}

// The verifier header of `key`: the server keeps the verifier, which lets it
// check a recipient's proof of the key without ever learning the key.
// Returns "" after reporting a failure.
std::string verifierHeader(const std::string& key) {
  auto [proof, proof_status] = crypto::KeyProofHeaders(key);
  if (!proof_status.ok()) {
    std::fprintf(stderr, "%s\n", proof_status.message().c_str());
    return "";
  }
  return "Ombrix-Verifier: " + proof.verifier;
}

// What is known about an upload's size, for the line that explains a 413.
struct SizeFacts {
  int64_t limit = -1;   // the server's, from "/limits"; -1 unknown
  std::string name;     // what the recipient gets
  int64_t sealed = -1;  // the body's length; -1 unknown (a stream from a pipe)
};

// Prints what a reply to an upload means; returns the exit status. On
// success `*uuid` is the identifier.
int takeReply(const base::Result<HttpResponse>& result, const SizeFacts& size, std::string* uuid) {
  const auto& [reply, http_status] = result;
  if (!http_status.ok()) {
    say("\nConnection error: " + ShownText(http_status.message()) + "\n");
    return 1;
  }
  if (reply.status_code == 413 && size.limit >= 0 && reply.redirects == 0) {
    std::string line = "\n";
    line += TooLargeLine(size.limit, ShownText(size.name), size.sealed);
    line += "\n";
    say(line);
    return 1;
  }
  if (reply.status_code != 200) {
    say("\nServer Error: " + ShownText(reply.status) + "\n");
    return 1;
  }
  // A followed redirect turned the POST into a GET without body: whatever
  // answered it holds nothing of this file, whatever it says.
  if (reply.redirects > 0) {
    say("\nError: The upload was redirected to " + ShownText(reply.url) +
        " and nothing was stored; give the server's own address with -host.\n");
    return 1;
  }
  // The identifier goes into a line that users paste into a shell: only a
  // plain one that arrived whole is printed, and with it the key.
  if (!reply.body_status.ok() || !isPlainIdentifier(reply.body)) {
    say("\nError: Server sent an invalid item identifier.\n");
    return 1;
  }
  *uuid = reply.body;
  return 0;
}

// The result block, and with `link` the line that opens the drop in a browser.
void printCreated(const std::string& serverURL, const std::string& uuid, const std::string& key, bool link) {
  const std::string encoded_key = crypto::KeyText(key);
  say("\n[SECURE DROP CREATED]\n");
  say("ID:  " + uuid + "\n");
  say("KEY: " + encoded_key + "\n");
  say("\nTo retrieve:\n");
  say(RetrieveLine(serverURL, uuid, encoded_key) + "\n");
  if (link) say("Link: " + LinkBase(serverURL) + "/#" + uuid + "/" + encoded_key + "\n");
}

// The length of the body that sealing a file of `file_size` bytes named
// `name` makes, in the form chosen for it.
int64_t sealedLength(const std::string& name, int64_t file_size, bool stream) {
  if (stream) return static_cast<int64_t>(crypto::StreamBodySize(name, static_cast<uint64_t>(file_size)));
  const size_t json = EncodePayload({name, ""}).size() + base::Base64EncodedLength(static_cast<size_t>(file_size));
  return static_cast<int64_t>(base::Base64EncodedLength(json + crypto::kNonceSize + crypto::kTagSize));
}

// The HTTP settings every request of a send shares.
HttpOptions httpOptions(const SendOptions& options) {
  HttpOptions http;
  SetTrust(&http, options.cacert);
  return http;
}

// The first form: the whole file in memory, sealed at once, sent chunked.
// uploadWhole sends an envelope already sealed.
int uploadWhole(const std::string& serverURL, const std::string& envelope, const std::string& key,
                const SendOptions& options, SizeFacts size) {
  const std::string verifier = verifierHeader(key);
  if (verifier.empty()) return 1;

  StringSource source(envelope);
  TrackedReader tracker(&source, static_cast<int64_t>(envelope.size()));
  say("Uploading to Dead Drop...\n");

  HttpOptions http = httpOptions(options);
  http.max_body_bytes = kMaxReplyBody;
  HttpClient client(std::move(http));
  std::string uuid;
  size.sealed = static_cast<int64_t>(envelope.size());
  if (int status = takeReply(client.Upload(serverURL + "/upload", "text/plain", &tracker, {verifier}), size, &uuid);
      status != 0) {
    return status;
  }
  printCreated(serverURL, uuid, key, options.link);
  return 0;
}

int sendWhole(const std::string& serverURL, const std::string& path, const struct stat& st,
              const SendOptions& options, const SizeFacts& size) {
  std::string envelope, key;
  if (int status = sealFile(path, st, size.name, &envelope, &key); status != 0) return status;
  return uploadWhole(serverURL, envelope, key, options, size);
}

// Seals what `source` gives in the stream form and uploads it; with a known
// `length` the body announces its length, else it goes chunked. The lines
// "Reading ..." and the failures to open the source are the caller's.
int sendStreamFrom(const std::string& serverURL, crypto::StreamSource source, int64_t length, bool folder,
                   const SendOptions& options, SizeFacts size) {
  auto generated = crypto::GenerateKey();
  if (!generated.ok()) {
    std::fprintf(stderr, "%s\n", generated.status.message().c_str());
    return 1;
  }
  const std::string key = std::move(generated.value);
  auto [sealer, sealer_status] =
      length >= 0 ? crypto::StreamSealer::Create(key, size.name, static_cast<uint64_t>(length), std::move(source))
                  : crypto::StreamSealer::CreateUnsized(key, size.name, folder, std::move(source));
  if (!sealer_status.ok()) {
    std::fprintf(stderr, "%s\n", sealer_status.message().c_str());
    return 1;
  }
  const std::string verifier = verifierHeader(key);
  if (verifier.empty()) return 1;

  SealedBody body(sealer.get(), size.limit);
  const int64_t body_size = sealer->SizeKnown() ? static_cast<int64_t>(sealer->BodySize()) : -1;
  TrackedReader tracker(&body, body_size > 0 ? body_size : 0);
  say("Sealing and uploading to Dead Drop...\n");

  HttpOptions http = httpOptions(options);
  http.max_body_bytes = kMaxReplyBody;
  HttpClient client(std::move(http));
  auto result = client.Upload(serverURL + "/upload", "application/octet-stream", &tracker, {verifier}, body_size);
  // The body stopped before its last byte, so the server took none of it.
  if (const base::Status& failure = body.failure(); !failure.ok()) {
    if (failure.kind() == base::Status::Kind::kOutOfRange) {
      std::string line = "\n";
      line += TooLargeLine(size.limit, ShownText(size.name), -1);
      say(line + "\n");
    } else if (failure.kind() == base::Status::Kind::kChanged) {
      say("\nError: File changed while reading.\n");
    } else {
      say("\nError: Could not read file: " + failure.message() + "\n");
    }
    return 1;
  }
  std::string uuid;
  size.sealed = body_size;
  if (int status = takeReply(result, size, &uuid); status != 0) return status;
  printCreated(serverURL, uuid, key, options.link);
  return 0;
}

// The stream form of a file of known size: read, sealed and sent a piece at
// a time, so memory stays the same whatever its size.
int sendStream(const std::string& serverURL, const std::string& path, const struct stat& st,
               const SendOptions& options, const SizeFacts& size) {
  say("Reading " + size.name + "...\n");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say("Error: Could not read file: " + base::ErrnoStatus("open " + path, errno).message() + "\n");
    return 1;
  }
  auto file = std::make_shared<FileReader>(fd, path);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
  const int64_t length = st.st_size > 0 ? st.st_size : 0;
  return sendStreamFrom(serverURL, [file](char* buf, size_t n) { return file->Read(buf, n); }, length, false,
                        options, size);
}

// Standard input, or a path that is not a regular file (a FIFO, a device),
// whose length is known only at its end: a pipe of any size. Such a path
// that ends within the first form's bound goes in the first form, as it
// always did; standard input always goes in the stream form.
int sendUnsized(const std::string& serverURL, const std::string& path, const SendOptions& options,
                SizeFacts size) {
  say("Reading " + size.name + "...\n");
  const bool standard_input = path == kStandardInput;
  int fd = standard_input ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::string what = standard_input ? "read standard input" : "open " + path;
    say("Error: Could not read file: " + base::ErrnoStatus(what, errno).message() + "\n");
    return 1;
  }
  auto file = std::make_shared<FileReader>(fd, standard_input ? "standard input" : path);
  auto head = std::make_shared<std::string>();
  if (!standard_input && !options.stream) {
    // Up to one byte past the bound tells which form it takes.
    char buf[65536];
    while (static_cast<int64_t>(head->size()) <= kMaxFileSize) {
      auto [n, st] = file->Read(buf, sizeof buf);
      if (!st.ok()) {
        say("Error: Could not read file: " + st.message() + "\n");
        return 1;
      }
      if (n == 0) break;
      head->append(buf, n);
    }
    if (static_cast<int64_t>(head->size()) <= kMaxFileSize) {
      const int64_t sealed = sealedLength(size.name, static_cast<int64_t>(head->size()), false);
      if (size.limit >= 0 && sealed > size.limit) {
        say(TooLargeLine(size.limit, ShownText(size.name), sealed) + "\n");
        return 1;
      }
      std::string envelope, key;
      if (int status = sealData(size.name, std::move(*head), &envelope, &key); status != 0) return status;
      return uploadWhole(serverURL, envelope, key, options, size);
    }
  }
  // What was read ahead goes first, then the rest of the source.
  auto from = std::make_shared<size_t>(0);
  return sendStreamFrom(
      serverURL,
      [file, head, from](char* buf, size_t n) -> base::Result<size_t> {
        if (*from < head->size()) {
          const size_t m = std::min(n, head->size() - *from);
          std::memcpy(buf, head->data() + *from, m);
          *from += m;
          return m;
        }
        return file->Read(buf, n);
      },
      -1, false, options, size);
}

// A folder, as a tar archive made while it is sent.
int sendFolder(const std::string& serverURL, const std::string& path, const SendOptions& options,
               const SizeFacts& size) {
  say("Reading " + size.name + "...\n");
  auto [archive, st] = FolderArchive::Start(path);
  if (!st.ok()) {
    say("Error: Could not read file: " + st.message() + "\n");
    return 1;
  }
  std::shared_ptr<FolderArchive> shared = std::move(archive);
  return sendStreamFrom(serverURL, [shared](char* buf, size_t n) { return shared->Read(buf, n); }, -1, true,
                        options, size);
}


}  // namespace

std::string LinkBase(std::string_view serverURL) {
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.remove_suffix(1);
  return std::string(serverURL);
}

std::string RetrieveLine(std::string_view serverURL, std::string_view id, std::string_view key_text) {
  std::string line = "ombrix get ";
  const std::string host = LinkBase(serverURL);
  if (host != kDefaultHost) line += "-host " + shellWord(host) + " ";
  line += "-id ";
  line += id;
  line += " -key ";
  line += key_text;
  return line;
}

int Send(const std::string& serverURL, const std::string& path, const SendOptions& options) {
  SizeFacts size;
  if (path == kStandardInput) {
    size.name = options.name.empty() ? "stdin" : options.name;
    size.limit = FetchMaxFileSize(serverURL, httpOptions(options));
    return sendUnsized(serverURL, path, options, size);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    say("Error: File not found: " + base::ErrnoStatus("stat " + path, errno).message() + "\n");
    return 1;
  }
  size.name = options.name.empty() ? lastElement(path) : options.name;
  size.limit = FetchMaxFileSize(serverURL, httpOptions(options));
  if (S_ISDIR(st.st_mode)) return sendFolder(serverURL, path, options, size);
  // A FIFO or a device has no length to go by: it is read to its end.
  if (!S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) return sendUnsized(serverURL, path, options, size);
  const bool stream = options.stream || st.st_size > kMaxFileSize;
  if (size.limit >= 0 && S_ISREG(st.st_mode)) {
    // Refused here, before a byte is read, rather than by the server after
    // the whole file went out.
    const int64_t sealed = sealedLength(size.name, st.st_size, stream);
    if (sealed > size.limit) {
      say(TooLargeLine(size.limit, ShownText(size.name), sealed) + "\n");
      return 1;
    }
  }
  if (stream) return sendStream(serverURL, path, st, options, size);
  return sendWhole(serverURL, path, st, options, size);
}

}  // namespace ombrix::client
