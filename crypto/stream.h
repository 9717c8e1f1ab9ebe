// The stream form of a sealed item: files of any size, sealed and opened a
// segment at a time in constant memory.
//
// Body = magic (89 4F 4D 42 53 31 0D 0A) || salt (16 random bytes) || sealed
// segments. The file key is HKDF-SHA256 of the drop key with that salt and the
// info text "ombrix stream v1", 32 bytes. The plaintext stream is a 4-byte
// big-endian length n, n bytes of metadata JSON {"filename":"...","size":N},
// then the file's bytes (a stream whose length was not known when it began,
// such as a pipe, has no "size"; a folder sent as a tar archive says
// "folder":true); it is cut into pieces of exactly 65,536 bytes, the
// last one 1 to 65,536 bytes. Piece i is sealed with AES-256-GCM under the
// file key, no additional data, nonce = i as 11 big-endian bytes || 0x01 for
// the last piece and 0x00 for every other, and written as ciphertext || tag.
//
// Failures a body can cause: a tag that does not verify gives kCrypto
// ("decryption failed"); anything else wrong with the structure gives
// kCorruption with a short reason ("metadata too long", "cut short", ...).
//
// Sealers and openers are single-threaded objects: one caller at a time.
#ifndef OMBRIX_CRYPTO_STREAM_H_
#define OMBRIX_CRYPTO_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace ombrix::crypto {

inline constexpr std::string_view kStreamMagic{"\x89OMBS1\r\n", 8};
inline constexpr size_t kStreamSaltSize = 16;
inline constexpr size_t kStreamHeaderSize = kStreamMagic.size() + kStreamSaltSize;
inline constexpr size_t kSegmentSize = 65536;               // plaintext bytes per piece
inline constexpr size_t kSealedSegmentSize = kSegmentSize + 16;  // with its tag
inline constexpr size_t kMaxMetadataSize = 16384;
// The largest file the sealer takes: its body length still fits a signed
// 64-bit count (what HTTP clients take as a Content-Length).
inline constexpr uint64_t kMaxStreamFileSize = (uint64_t{1} << 62);

// Whether a body that starts with `first_byte` is in the stream form. A body
// of the first form is base64 text and never starts with 0x89.
constexpr bool IsStreamForm(unsigned char first_byte) { return first_byte == 0x89; }

// The file key of a stream: HKDF-SHA256(drop key, salt, "ombrix stream v1").
base::Result<std::string> DeriveStreamKey(std::string_view drop_key, std::string_view salt);

// The metadata JSON the sealer writes for a file, escaped like every JSON
// document of this program (base/json_text.h).
std::string StreamMetadata(std::string_view filename, uint64_t size);
// The metadata of a stream whose length is not known ahead: no "size", and
// "folder":true when `folder` is set.
std::string UnsizedStreamMetadata(std::string_view filename, bool folder);

// The exact body length for a file of `size` bytes whose metadata is
// `metadata_size` bytes long: what goes into a Content-Length.
// REQUIRES: size <= kMaxStreamFileSize.
uint64_t StreamBodySize(size_t metadata_size, uint64_t size);
// The same for a file named `filename`.
inline uint64_t StreamBodySize(std::string_view filename, uint64_t size) {
  return StreamBodySize(StreamMetadata(filename, size).size(), size);
}

// The message of the sealer's failure for a file that ended early or grew.
inline constexpr std::string_view kFileChanged = "file changed while reading";

// Where the sealer reads the file from: fills `buf` with up to `n` bytes and
// returns how many (0 only at the end of the file), or an error, which the
// sealer passes on unchanged.
using StreamSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Turns a file into its body, pulled by the caller a piece at a time.
//
//   auto [sealer, st] = StreamSealer::Create(key, "report.pdf", size, source);
//   content_length = sealer->BodySize();
//   while ((n = sealer->Read(buf, sizeof buf)) ...)
class StreamSealer {
 public:
  // A sealer for a file named `filename` (its base name) of `size` bytes,
  // read from `source`, under the drop key `drop_key`, with a fresh random
  // salt. Fails on a random or key derivation failure (kCrypto), a size over
  // kMaxStreamFileSize (kOutOfRange), or a name whose metadata would be
  // longer than kMaxMetadataSize (kInvalidArgument).
  static base::Result<std::unique_ptr<StreamSealer>> Create(std::string_view drop_key, std::string_view filename,
                                                            uint64_t size, StreamSource source);
  // The same with a given salt, so that tests can compare bodies byte for byte.
  // REQUIRES: salt.size() == kStreamSaltSize.
  static base::Result<std::unique_ptr<StreamSealer>> CreateWithSalt(std::string_view drop_key,
                                                                    std::string_view salt,
                                                                    std::string_view filename, uint64_t size,
                                                                    StreamSource source);
  // A sealer for a stream of unknown length, read from `source` up to its
  // end (a Read of 0), under metadata without a size (UnsizedStreamMetadata).
  // Each piece is read whole before it is sealed, since whether it is the
  // last is known only once the source has said whether more follows. Fails
  // as Create does, but for the size.
  static base::Result<std::unique_ptr<StreamSealer>> CreateUnsized(std::string_view drop_key,
                                                                   std::string_view filename, bool folder,
                                                                   StreamSource source);
  ~StreamSealer();
  StreamSealer(const StreamSealer&) = delete;
  StreamSealer& operator=(const StreamSealer&) = delete;

  // The whole body's length, known before the first Read; 0 for an unsized
  // stream (SizeKnown() false).
  uint64_t BodySize() const { return body_size_; }
  bool SizeKnown() const { return unsized_ == nullptr; }
  // Bytes of the body handed out so far.
  uint64_t BytesRead() const { return bytes_read_; }

  // Copies up to `n` next bytes of the body into `buf` and returns how many;
  // 0 only once the whole body has been read (or for n == 0). Fails when the
  // source fails (its status unchanged) and with kChanged "file changed while
  // reading" (kFileChanged) when the source ends before `size` bytes or still
  // has bytes after them. Either failure comes before the last byte of the body is
  // handed out, so a receiver that counts bytes against BodySize() never
  // takes a body whose file changed. After a failure every call fails again.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  class Impl;
  class UnsizedImpl;
  StreamSealer(std::unique_ptr<Impl> impl, uint64_t body_size);
  explicit StreamSealer(std::unique_ptr<UnsizedImpl> impl);
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<UnsizedImpl> unsized_;
  uint64_t body_size_;
  uint64_t bytes_read_ = 0;
};

// What the metadata of a stream says.
struct StreamInfo {
  std::string Filename;    // as the sender wrote it; the caller makes it safe
  uint64_t Size = 0;       // the file's length in bytes, when SizeKnown
  bool SizeKnown = true;   // false for a stream sealed without a size
  bool Folder = false;     // the bytes are a tar archive of a folder
};

// Opens a body fed to it in pieces of any size, handing each segment's file
// bytes to `sink` only once that segment's tag has verified; bytes of a
// segment that fails never reach it. A whole segment that verifies as one
// with more behind it goes to the sink at once; the last one, at Finish().
// Memory stays at about one segment.
class StreamOpener {
 public:
  // Receives file bytes in order; an error stops the opening and is returned
  // from Feed or Finish unchanged.
  using Sink = std::function<base::Status(const char* data, size_t n)>;

  // Does not fail today: a key derivation or cipher failure comes from the
  // Feed that completes the header.
  static base::Result<std::unique_ptr<StreamOpener>> Create(std::string_view drop_key, Sink sink);
  ~StreamOpener();
  StreamOpener(const StreamOpener&) = delete;
  StreamOpener& operator=(const StreamOpener&) = delete;

  // Takes the next `n` bytes of the body. Fails as soon as the bytes so far
  // cannot be a good body: kCrypto for a tag that does not verify,
  // kCorruption for a fault of structure, or the sink's error. After a
  // failure every call fails again.
  base::Status Feed(const char* data, size_t n);
  // The body has ended: opens the held-back last segment and checks that the
  // stream is whole. Success means every byte the sink got is the sender's
  // file, whole and in order.
  base::Status Finish();

  // The metadata, once the first segment has verified; null before.
  const StreamInfo* info() const;

 private:
  class Impl;
  explicit StreamOpener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::crypto

#endif  // OMBRIX_CRYPTO_STREAM_H_
