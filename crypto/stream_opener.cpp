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

// Reads the metadata JSON: an object with a string "filename", an integer
// "size" from 0 to 2^63 - 1 (absent for a stream sealed without its length)
// and, optionally, a boolean "folder". Other members are ignored; a repeated member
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
    } else if (key == "folder") {
      bool folder = false;
      if (value.get(folder) != simdjson::SUCCESS) return damaged("folder in metadata is not true or false");
      info->Folder = folder;
    }
  }
  if (!have_name) return damaged("metadata has no file name");
  // Without a size, the flag of the last piece alone says where the stream
  // ends, which it does as soundly: the flag is sealed into every nonce.
  info->SizeKnown = have_size;
  if (!have_size) info->Size = 0;
  return Status::OK();
}

}  // namespace

// Segments are opened as their bytes come, from the caller's bytes straight
// into seg_, on the guess that each is not the last: every segment but one
// is not, so a whole segment verifies as soon as its tag is in, and no
// sealed byte is copied. A segment for which the guess was wrong (the last
// one, or a damaged one) is turned back into its sealed bytes, which the
// counter mode gives for one more pass over that segment alone, and opened
// again as the last.
class StreamOpener::Impl {
 public:
  Impl(std::string drop_key, Sink sink)
      : drop_key_(std::move(drop_key)), sink_(std::move(sink)), seg_(new unsigned char[kSealedSegmentSize]) {}
  ~Impl() {
    OPENSSL_cleanse(drop_key_.data(), drop_key_.size());
    OPENSSL_cleanse(seg_.get(), kSealedSegmentSize);
  }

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
      // A whole segment that did not verify as one with more behind it has
      // more behind it: it is damaged, and what it is tells how.
      if (failed_whole_) return openAsLast(/*at_end=*/false);
      Status st;
      if (seg_len_ == 0) st = cipher_->StartOpen(index_, /*last=*/false);
      size_t m = 0;
      if (st.ok() && seg_len_ < kSegmentSize) {
        m = std::min(n, kSegmentSize - seg_len_);
        st = cipher_->OpenUpdate(p, m, seg_.get() + seg_len_);
      } else if (st.ok()) {
        m = std::min(n, kSealedSegmentSize - seg_len_);
        std::memcpy(seg_.get() + seg_len_, p, m);  // the tag
      }
      if (!st.ok()) return st;
      seg_len_ += m;
      p += m;
      n -= m;
      if (seg_len_ < kSealedSegmentSize) continue;
      if (!cipher_->OpenEnd(seg_.get() + kSegmentSize)) {
        failed_whole_ = true;  // the last segment, or a damaged one: the next byte or Finish tells
        continue;
      }
      st = release(kSegmentSize);
      if (!st.ok()) return st;
      seg_len_ = 0;
    }
    return Status::OK();
  }

  Status finish() {
    if (total_ < kMinBodySize) return damaged("too short");
    if (failed_whole_) return openAsLast(/*at_end=*/true);
    // Nothing after a segment that verified as one with more behind it.
    if (seg_len_ == 0) return damaged("cut short");
    if (seg_len_ == kTag) return damaged("empty last segment");
    if (seg_len_ < kTag) return damaged("cut short");  // not even a whole tag
    return openAsLast(/*at_end=*/true);
  }

  // The segment in seg_ was opened on the guess that it is not the last, and
  // the guess failed or the body ended: turns it back into its sealed bytes
  // and opens it as the last. `at_end`: the body ends with it; else more
  // bytes follow, and a segment that verifies as the last is then damage.
  Status openAsLast(bool at_end) {
    const size_t ciphered = std::min(seg_len_, kSegmentSize);
    Status st = cipher_->StartOpen(index_, /*last=*/false);
    if (st.ok()) st = cipher_->OpenUpdate(seg_.get(), ciphered, seg_.get());
    if (!st.ok()) return st;
    if (!cipher_->Open(index_, /*last=*/true, seg_.get(), seg_len_, seg_.get())) return decryptionFailed();
    if (!at_end) {
      OPENSSL_cleanse(seg_.get(), seg_len_);
      return damaged("data after the last segment");
    }
    const size_t len = seg_len_ - kTag;
    seg_len_ = 0;
    failed_whole_ = false;
    st = release(len);
    if (!st.ok()) return st;
    if (info_.SizeKnown && data_seen_ != info_.Size) return damaged("less data than the metadata says");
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

  // Hands on the `len` verified plaintext bytes of segment index_ in seg_:
  // the metadata first, for the first segment, then the file's bytes.
  Status release(size_t len) {
    size_t from = 0;
    if (index_ == 0) {
      Status st = readMetadata(len, &from);
      if (!st.ok()) return st;
    }
    ++index_;
    const size_t data = len - from;
    if (info_.SizeKnown && data > info_.Size - data_seen_) return damaged("more data than the metadata says");
    data_seen_ += data;
    if (data == 0) return Status::OK();
    return sink_(reinterpret_cast<const char*>(seg_.get()) + from, data);
  }

  // The length and the metadata at the start of the first segment's
  // plaintext, which always holds them whole when the stream is whole.
  Status readMetadata(size_t len, size_t* data_from) {
    const unsigned char* p = seg_.get();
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
  // The segment being opened: what the cipher made of its bytes so far, then
  // its tag as it came.
  std::unique_ptr<unsigned char[]> seg_;
  size_t seg_len_ = 0;         // of its sealed bytes fed
  bool failed_whole_ = false;  // whole, and it did not verify as one with more behind it
  uint64_t index_ = 0;         // the segment being opened
  uint64_t total_ = 0;         // body bytes fed
  uint64_t data_seen_ = 0;     // file bytes verified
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
