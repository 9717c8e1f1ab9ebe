// The opening half of the stream form (crypto/stream.h).
#include <openssl/crypto.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "crypto/segment.h"
#include "crypto/stream.h"

namespace ombrix::crypto {
namespace {

using base::Result;
using base::Status;

constexpr size_t kTag = 16;
constexpr size_t kLengthPrefix = 4;
// The least body there can be: magic, salt and a segment of one byte.
constexpr size_t kMinBodySize = kStreamHeaderSize + 1 + kTag;

Status damaged(const char* why) { return Status::Corruption(why); }
Status decryptionFailed() { return Status::Crypto("decryption failed"); }

// Reads the metadata JSON: an object with a string "filename" and an integer
// "size" from 0 to 2^63 - 1. Other members are ignored; a repeated member
// takes its last value, and each of its values must be of the right type.
Status parseMetadata(simdjson::dom::parser& parser, const unsigned char* text, size_t n, StreamInfo* info) {
  simdjson::dom::element root;
  if (parser.parse(reinterpret_cast<const char*>(text), n, true).get(root) != simdjson::SUCCESS) {
    return damaged("metadata is not JSON");
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return damaged("metadata is not a JSON object");
  bool have_name = false;
  bool have_size = false;
  for (auto [key, value] : object) {
    if (key == "filename") {
      std::string_view name;
      if (value.get(name) != simdjson::SUCCESS) return damaged("file name in metadata is not a string");
      info->Filename.assign(name);
      have_name = true;
    } else if (key == "size") {
      // Fractions and exponents are not integers, even of whole values;
      // numbers of 2^63 and more are typed as unsigned.
      int64_t size = 0;
      if (value.type() != simdjson::dom::element_type::INT64 || value.get(size) != simdjson::SUCCESS || size < 0) {
        return damaged("size in metadata is not an integer from 0 to 2^63-1");
      }
      info->Size = static_cast<uint64_t>(size);
      have_size = true;
    }
  }
  if (!have_name) return damaged("metadata has no file name");
  if (!have_size) return damaged("metadata has no size");
  return Status::OK();
}

}  // namespace

class StreamOpener::Impl {
 public:
  Impl(std::string drop_key, Sink sink)
      : drop_key_(std::move(drop_key)),
        sink_(std::move(sink)),
        held_(new unsigned char[kSealedSegmentSize]),
        plain_(new unsigned char[kSegmentSize]) {}
  ~Impl() { OPENSSL_cleanse(drop_key_.data(), drop_key_.size()); }

  Status Feed(const char* data, size_t n) {
    if (!status_.ok()) return status_;
    status_ = feed(reinterpret_cast<const unsigned char*>(data), n);
    return status_;
  }

  Status Finish() {
    if (!status_.ok() || finished_) return status_;
    status_ = finish();
    finished_ = status_.ok();
    return status_;
  }

  const StreamInfo* info() const { return have_info_ ? &info_ : nullptr; }

 private:
  Status feed(const unsigned char* p, size_t n) {
    if (finished_ && n > 0) return damaged("data after the last segment");
    total_ += n;
    if (header_len_ < kStreamHeaderSize) {
      const size_t m = std::min(n, kStreamHeaderSize - header_len_);
      std::memcpy(header_ + header_len_, p, m);
      header_len_ += m;
      p += m;
      n -= m;
      const size_t magic = std::min(header_len_, kStreamMagic.size());
      if (std::memcmp(header_, kStreamMagic.data(), magic) != 0) return damaged("not a stream");
      if (header_len_ < kStreamHeaderSize) return Status::OK();
      Status st = startCipher();
      if (!st.ok()) return st;
    }
    while (n > 0) {
      if (held_len_ == kSealedSegmentSize) {
        // A whole segment with more bytes behind it: not the last one.
        Status st = openSegment(held_.get(), held_len_, /*last=*/false);
        if (!st.ok()) return st;
        held_len_ = 0;
      }
      if (held_len_ == 0 && n > kSealedSegmentSize) {
        // Opened straight from the caller's bytes, with no copy.
        Status st = openSegment(p, kSealedSegmentSize, /*last=*/false);
        if (!st.ok()) return st;
        p += kSealedSegmentSize;
        n -= kSealedSegmentSize;
        continue;
      }
      const size_t m = std::min(n, kSealedSegmentSize - held_len_);
      std::memcpy(held_.get() + held_len_, p, m);
      held_len_ += m;
      p += m;
      n -= m;
    }
    return Status::OK();
  }

  Status finish() {
    if (total_ < kMinBodySize) return damaged("too short");
    if (held_len_ == kTag) return damaged("empty last segment");
    if (held_len_ < kTag) return damaged("cut short");  // not even a whole tag
    Status st = openSegment(held_.get(), held_len_, /*last=*/true);
    if (!st.ok()) return st;
    if (data_seen_ != info_.Size) return damaged("less data than the metadata says");
    return Status::OK();
  }

  Status startCipher() {
    auto [file_key, st] = DeriveStreamKey(drop_key_, std::string_view(header_ + kStreamMagic.size(), kStreamSaltSize));
    if (!st.ok()) return st;
    auto made = SegmentCipher::Create(file_key, /*seal=*/false);
    OPENSSL_cleanse(file_key.data(), file_key.size());
    if (!made.ok()) return made.status;
    cipher_ = std::move(made.value);
    return Status::OK();
  }

  // Opens segment index_ as the last one or not. When its tag fails, the
  // other flag tells a damaged structure from a wrong key or changed bytes:
  // a segment that verifies as the last but has bytes behind it, or one
  // that verifies as not the last but ends the body.
  Status openSegment(const unsigned char* sealed, size_t sealed_len, bool last) {
    if (!cipher_->Open(index_, last, sealed, sealed_len, plain_.get())) {
      const bool other = sealed_len == kSealedSegmentSize &&
                         cipher_->Open(index_, !last, sealed, sealed_len, plain_.get());
      if (other) OPENSSL_cleanse(plain_.get(), sealed_len - kTag);
      if (other) return damaged(last ? "cut short" : "data after the last segment");
      return decryptionFailed();
    }
    const size_t len = sealed_len - kTag;
    size_t from = 0;
    if (index_ == 0) {
      Status st = readMetadata(len, &from);
      if (!st.ok()) return st;
    }
    ++index_;
    const size_t data = len - from;
    if (data > info_.Size - data_seen_) return damaged("more data than the metadata says");
    data_seen_ += data;
    if (data == 0) return Status::OK();
    return sink_(reinterpret_cast<const char*>(plain_.get()) + from, data);
  }

  // The length and the metadata at the start of the first segment's
  // plaintext, which always holds them whole when the stream is whole.
  Status readMetadata(size_t len, size_t* data_from) {
    const unsigned char* p = plain_.get();
    if (len < kLengthPrefix) return damaged("metadata cut short");
    const uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    if (n > kMaxMetadataSize) return damaged("metadata too long");
    if (len < kLengthPrefix + n) return damaged("metadata cut short");
    if (parser_.max_depth() < kMaxMetadataSize) {
      // Any nesting that fits the metadata is still JSON.
      if (parser_.allocate(kMaxMetadataSize, kMaxMetadataSize) != simdjson::SUCCESS) {
        return Status::Internal("out of memory for the metadata");
      }
    }
    Status st = parseMetadata(parser_, p + kLengthPrefix, n, &info_);
    if (!st.ok()) return st;
    have_info_ = true;
    *data_from = kLengthPrefix + n;
    return Status::OK();
  }

  std::string drop_key_;
  Sink sink_;
  std::unique_ptr<SegmentCipher> cipher_;
  char header_[kStreamHeaderSize];
  size_t header_len_ = 0;
  std::unique_ptr<unsigned char[]> held_;   // a sealed segment not yet known to be the last or not
  size_t held_len_ = 0;
  std::unique_ptr<unsigned char[]> plain_;  // the plaintext of the segment just verified
  uint64_t index_ = 0;                      // the next segment to open
  uint64_t total_ = 0;                      // body bytes fed
  uint64_t data_seen_ = 0;                  // file bytes verified
  StreamInfo info_;
  bool have_info_ = false;
  bool finished_ = false;
  simdjson::dom::parser parser_;
  Status status_;
};

Result<std::unique_ptr<StreamOpener>> StreamOpener::Create(std::string_view drop_key, Sink sink) {
  return std::unique_ptr<StreamOpener>(
      new StreamOpener(std::make_unique<Impl>(std::string(drop_key), std::move(sink))));
}

StreamOpener::StreamOpener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamOpener::~StreamOpener() = default;
Status StreamOpener::Feed(const char* data, size_t n) { return impl_->Feed(data, n); }
Status StreamOpener::Finish() { return impl_->Finish(); }
const StreamInfo* StreamOpener::info() const { return impl_->info(); }

}  // namespace ombrix::crypto
