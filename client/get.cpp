#include "client/get.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errno_status.h"
#include "base/status.h"
#include "client/destination.h"
#include "client/folder.h"
#include "client/http_client.h"
#include "client/payload.h"
#include "client/progress.h"
#include "client/save_file.h"
#include "client/shown_text.h"
#include "crypto/envelope.h"
#include "crypto/key_proof.h"
#include "crypto/stream.h"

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

// Where the lines of a get go: standard output, or standard error when the
// file itself goes to standard output. Set once, at the start of Get.
std::FILE* messages = stdout;

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), messages);
  std::fflush(messages);
}

long stallTimeoutMs() {
  const char* text = std::getenv(kStallVariable);
  if (text == nullptr || *text == '\0') return kStallTimeoutMs;
  char* end = nullptr;
  long ms = std::strtol(text, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > kStallTimeoutMs) return kStallTimeoutMs;
  return ms;
}

// `id` in lower case: identifiers are lowercase, and one typed or pasted in
// upper case names the same item.
std::string lowered(std::string id) {
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

bool validKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

// Puts `saver`'s file in place as `*output_name`; when the sender's name
// cannot be a file name here, as "downloaded_<id>" instead, and
// `*output_name` says so.
base::Status finishSave(FileSaver* saver, std::string* output_name, const std::string& id,
                        const Destination& dest) {
  base::Status st = saver->Finish(*output_name);
  if (st.kind() != base::Status::Kind::kInvalidArgument || !dest.MayFallBack()) return st;
  std::string fallback = (dest.dir == "." ? "" : dest.dir + "/") + "downloaded_" + SafeFileName(id);
  if (fallback == *output_name) return st;
  st = saver->Finish(fallback);
  if (st.ok()) *output_name = fallback;
  return st;
}

// Saves `data` as `*output_name`, or under the fallback as finishSave does.
base::Status save(std::string* output_name, const std::string& id, std::string_view data, const Destination& dest) {
  auto [saver, st] = FileSaver::Create(*output_name, dest.dir);
  if (!st.ok()) return st;
  if (st = saver->Write(data); !st.ok()) return st;
  return finishSave(saver.get(), output_name, id, dest);
}

// Sits between the reply body and its progress bar. Passive for a body of
// the first form; for a stream (told by its first byte) it opens each piece
// as it passes into a temporary file beside the target, and stops the
// download at the first fault.
class StreamReceiver : public ByteSource {
 public:
  StreamReceiver(const std::string& key, const Destination& dest) : key_(key), dest_(dest) {}

  // Decides from the body's first byte; false (the body is not kept) for a stream.
  bool Keeps(unsigned char first_byte) {
    if (!crypto::IsStreamForm(first_byte)) return true;
    active_ = true;
    if (dest_.to_stdout) {
      // Each piece goes out once its tag verified: what a reader gets is the
      // sender's, though a later fault can still leave it incomplete.
      auto [opener, open_status] = crypto::StreamOpener::Create(
          key_, [](const char* data, size_t n) { return WriteToStandardOutput(std::string_view(data, n)); });
      opener_ = std::move(opener);
      status_ = open_status;
      return false;
    }
    auto [saver, save_status] = FileSaver::Create(dest_.path.empty() ? "downloaded file" : dest_.path, dest_.dir);
    saver_ = std::move(saver);
    if (!save_status.ok()) {
      status_ = save_status;
      return false;
    }
    auto [opener, open_status] = crypto::StreamOpener::Create(
        key_, [this](const char* data, size_t n) { return saver_->Write(std::string_view(data, n)); });
    opener_ = std::move(opener);
    status_ = open_status;
    return false;
  }

  ReadResult Read(char* p, size_t size) override {
    ReadResult r = Reader->Read(p, size);
    if (!active_) return r;
    if (status_.ok() && r.n > 0) status_ = opener_->Feed(p, r.n);
    if (status_.ok() && r.end && r.status.ok()) {
      status_ = opener_->Finish();
      finished_ = status_.ok();
    }
    if (!status_.ok()) r.status = status_;
    return r;
  }

  ByteSource* Reader = nullptr;
  bool active() const { return active_; }
  // The first fault of the opening or the saving; ok() while there is none.
  const base::Status& status() const { return status_; }
  // Whether the whole stream opened and verified.
  bool finished() const { return finished_; }
  FileSaver* saver() { return saver_.get(); }
  const crypto::StreamInfo* info() const { return opener_ ? opener_->info() : nullptr; }

 private:
  const std::string& key_;
  const Destination& dest_;
  bool active_ = false;
  bool finished_ = false;
  base::Status status_;
  std::unique_ptr<FileSaver> saver_;
  std::unique_ptr<crypto::StreamOpener> opener_;
};

// Whether `st` is the opener's verdict on the body rather than the saving's.
bool isOpeningFault(const base::Status& st) {
  return st.kind() == base::Status::Kind::kCrypto || st.kind() == base::Status::Kind::kCorruption;
}

// The end of a get of the stream form, once the body has been read (or
// given up on): prints the outcome and returns the exit status.
// Puts a received folder's archive in place: unpacked into a new directory,
// or, when that name is taken, kept whole beside it. Prints the outcome.
int finishFolder(FileSaver* saver, const std::string& target) {
  base::Status st = UnpackFolder(saver->temporary(), target);
  if (st.ok()) {
    say("\n[SUCCESS] Saved as: " + ShownText(target) + "/\n");
    return 0;
  }
  if (st.kind() == base::Status::Kind::kInvalidArgument) {
    say("Error: " + ShownText(st.message()) + "\n");
    return 1;
  }
  struct stat old;
  if (lstat(target.c_str(), &old) == 0) {
    // The drop is gone from the server: its archive is kept rather than lost.
    const std::string kept = target + ".tar";
    if (saver->Finish(kept).ok()) {
      say("Error: " + ShownText(target) + " exists already; the folder is saved as its archive " + ShownText(kept) +
          "\n");
      return 1;
    }
  }
  say("Error writing file: " + ShownText(st.message()) + "\n");
  return 1;
}

// The end of a get of the stream form, once the body has been read (or
// given up on): prints the outcome and returns the exit status.
int finishStream(StreamReceiver* receiver, const HttpResponse& reply, const TrackedReader* tracker,
                 const std::string& id, const Destination& dest) {
  const bool bar_open = tracker && tracker->BytesRead != tracker->Total;
  const base::Status& st = receiver->status();
  if (!st.ok() && isOpeningFault(st)) {
    say("Decrypting... ");
    say(st.kind() == base::Status::Kind::kCrypto ? "\nError: Decryption failed. Incorrect key?\n"
                                                  : "\nError: Item damaged: " + ShownText(st.message()) + "\n");
    return 1;
  }
  if (!st.ok()) {
    say((bar_open ? "\n" : "") + std::string("Error writing file: ") + ShownText(st.message()) + "\n");
    return 1;
  }
  if (!reply.body_status.ok() || !receiver->finished()) {
    // The body broke off (a connection error, a stall): the item is gone,
    // and nothing of it is saved.
    say((bar_open ? "\n" : "") + std::string("Connection error: ") +
        ShownText(reply.body_status.ok() ? "the body ended early" : reply.body_status.message()) + "\n");
    return 1;
  }
  say("Decrypting... Done.\n");
  if (dest.to_stdout) {
    say("\n[SUCCESS] Written to standard output\n");
    return 0;
  }
  std::string output_name = dest.NameFor(receiver->info()->Filename);
  if (receiver->info()->Folder) return finishFolder(receiver->saver(), output_name);
  if (base::Status written = finishSave(receiver->saver(), &output_name, id, dest); !written.ok()) {
    say("Error writing file: " + ShownText(written.message()) + "\n");
    return 1;
  }
  say("\n[SUCCESS] Saved as: " + ShownText(output_name) + "\n");
  return 0;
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

int Get(const std::string& serverURL, const std::string& given_id, const std::string& keyStr,
        const GetOptions& get_options) {
  const Destination dest = DestinationFor(get_options.output);
  messages = dest.to_stdout ? stderr : stdout;
  const std::string id = lowered(given_id);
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

  // A place that cannot take the file is found out before the fetch, which
  // would burn the item for nothing.
  if (!dest.to_stdout && access(dest.dir.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    say("Error writing file: " + ShownText(base::ErrnoStatus("open " + (dest.path.empty() ? dest.dir : dest.path), err).message()) + "\n");
    return 1;
  }

  // The buffers of one get (reply, plaintext, file) come from the heap, not
  // from mappings of their own, so that a freed one is reused in place
  // instead of being unmapped and faulted in afresh.
  mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  say("Connecting to Dead Drop...\n");
  const std::string url = serverURL + "/download/" + id;

  // Only the item's own body drives the bar; an error reply's does not. A
  // stream is opened on its way from the body to the bar.
  StreamReceiver receiver(key, dest);
  std::unique_ptr<TrackedReader> tracker;
  auto through_bar = [&](ByteSource* raw, const HttpResponse& head) -> ByteSource* {
    if (head.status_code != 200) return raw;
    int64_t total = head.content_length > 0 ? head.content_length : kAssumedTotal;
    receiver.Reader = raw;
    tracker = std::make_unique<TrackedReader>(&receiver, total);
    tracker->Out = messages;
    return tracker.get();
  };
  HttpOptions options;
  SetTrust(&options, get_options.cacert);
  // The bound is for envelope texts, which are read whole into memory; a
  // stream is not kept and may be as long as the server allows.
  options.max_body_bytes = kMaxReplyBody;
  options.keeps_body = [&](unsigned char first_byte) { return receiver.Keeps(first_byte); };
  options.stall_timeout_ms = stallTimeoutMs();
  HttpClient client(std::move(options));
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
  if (receiver.active()) return finishStream(&receiver, reply, tracker.get(), id, dest);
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
    if (!dest.path.empty()) {
      payload.Data = std::move(plaintext);
      payload.Filename.clear();
    } else {
      // Piped into a file it stays byte for byte; on a terminal it is shown,
      // not obeyed.
      const std::string text = isatty(STDOUT_FILENO) ? ShownText(plaintext, LineBreaks::kKept) : plaintext;
      if (base::Status st = WriteToStandardOutput(text); !st.ok()) {
        say("Error writing file: " + ShownText(st.message()) + "\n");
        return 1;
      }
      return 0;
    }
  } else {
    say("Done.\n");
  }
  if (dest.to_stdout) {
    if (base::Status st = WriteToStandardOutput(payload.Data); !st.ok()) {
      say("Error writing file: " + ShownText(st.message()) + "\n");
      return 1;
    }
    say("\n[SUCCESS] Written to standard output\n");
    return 0;
  }

  // Only the text after the last "/" names the file, so that it always lands
  // in the chosen directory.
  std::string output_name = dest.NameFor(payload.Filename);
  base::Status written = save(&output_name, id, payload.Data, dest);
  if (!written.ok()) {
    say("Error writing file: " + ShownText(written.message()) + "\n");
    return 1;
  }
  say("\n[SUCCESS] Saved as: " + ShownText(output_name) + "\n");
  return 0;
}

}  // namespace ombrix::client
